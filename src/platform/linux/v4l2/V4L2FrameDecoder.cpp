#include "platform/linux/v4l2/V4L2FrameDecoder.hpp"

#include <linux/videodev2.h>

#include <cstring>
#include <string>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

#include "platform/CaptureDevices.hpp"

namespace vorlet {

namespace {

enum class Layout {
  packed,      // one plane, bytesPerPixel per pixel
  semiPlanar,  // Y plane, then interleaved chroma at half height (NV12, NV21)
  planar,      // Y, then U and V planes at half width and height
  planarSwapped,  // Y, then V and U
  jpeg,
};

struct Accepted {
  uint32_t pixelFormat;
  Layout layout;
  AVPixelFormat avFormat;
  int bytesPerPixel;  // of the first plane
};

// In order of preference: uncompressed YUV first (what most cameras send
// natively), RGB and grey after, JPEG last.
const Accepted kAccepted[] = {
    {V4L2_PIX_FMT_YUYV, Layout::packed, AV_PIX_FMT_YUYV422, 2},
    {V4L2_PIX_FMT_UYVY, Layout::packed, AV_PIX_FMT_UYVY422, 2},
    {V4L2_PIX_FMT_YVYU, Layout::packed, AV_PIX_FMT_YVYU422, 2},
    {V4L2_PIX_FMT_NV12, Layout::semiPlanar, AV_PIX_FMT_NV12, 1},
    {V4L2_PIX_FMT_NV21, Layout::semiPlanar, AV_PIX_FMT_NV21, 1},
    {V4L2_PIX_FMT_YUV420, Layout::planar, AV_PIX_FMT_YUV420P, 1},
    {V4L2_PIX_FMT_YVU420, Layout::planarSwapped, AV_PIX_FMT_YUV420P, 1},
    {V4L2_PIX_FMT_RGB24, Layout::packed, AV_PIX_FMT_RGB24, 3},
    {V4L2_PIX_FMT_BGR24, Layout::packed, AV_PIX_FMT_BGR24, 3},
    {V4L2_PIX_FMT_GREY, Layout::packed, AV_PIX_FMT_GRAY8, 1},
    {V4L2_PIX_FMT_MJPEG, Layout::jpeg, AV_PIX_FMT_NONE, 0},
    {V4L2_PIX_FMT_JPEG, Layout::jpeg, AV_PIX_FMT_NONE, 0},
};

const Accepted* accepted(uint32_t pixelFormat) {
  for (const Accepted& a : kAccepted) {
    if (a.pixelFormat == pixelFormat) return &a;
  }
  return nullptr;
}

// JPEG decodes to full-range YUV; swscale wants the plain format and the
// range said separately (the "J" formats are deprecated and warn).
AVPixelFormat withoutFullRange(AVPixelFormat format, bool& fullRange) {
  switch (format) {
    case AV_PIX_FMT_YUVJ420P: fullRange = true; return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: fullRange = true; return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: fullRange = true; return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P: fullRange = true; return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P: fullRange = true; return AV_PIX_FMT_YUV411P;
    default: return format;
  }
}

}  // namespace

std::optional<int> v4l2FormatPreference(uint32_t pixelFormat) {
  for (size_t i = 0; i < std::size(kAccepted); ++i) {
    if (kAccepted[i].pixelFormat == pixelFormat) return static_cast<int>(i);
  }
  return std::nullopt;
}

std::string v4l2FormatName(uint32_t pixelFormat) {
  std::string name;
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((pixelFormat >> (8 * i)) & 0xff);
    name += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  return name;
}

V4L2FrameDecoder::V4L2FrameDecoder(uint32_t pixelFormat, int width, int height, int bytesPerLine)
    : pixelFormat_(pixelFormat), width_(width), height_(height), bytesPerLine_(bytesPerLine) {
  const Accepted* format = accepted(pixelFormat);
  if (!format) throw CaptureDeviceError("unsupported pixel format " + v4l2FormatName(pixelFormat));
  if (width <= 0 || height <= 0) throw CaptureDeviceError("no picture size");
  decoded_.reset(av_frame_alloc());
  if (format->layout != Layout::jpeg) return;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
  jpegDecoder_.reset(codec ? avcodec_alloc_context3(codec) : nullptr);
  packet_.reset(av_packet_alloc());
  if (!jpegDecoder_ || !packet_ || !decoded_) throw CaptureDeviceError("cannot set up JPEG decoding");
  // A damaged frame is an error to skip, not a picture with grey holes.
  jpegDecoder_->err_recognition = AV_EF_EXPLODE | AV_EF_CRCCHECK | AV_EF_BITSTREAM;
  // Damaged frames are counted, not logged one by one.
  jpegDecoder_->log_level_offset = AV_LOG_DEBUG - AV_LOG_ERROR;
  if (avcodec_open2(jpegDecoder_.get(), codec, nullptr) < 0) throw CaptureDeviceError("cannot set up JPEG decoding");
}

std::shared_ptr<VideoFrame> V4L2FrameDecoder::decode(const uint8_t* data, size_t size) {
  const Accepted& format = *accepted(pixelFormat_);
  if (format.layout == Layout::jpeg) return decodeJpeg(data, size);

  const size_t minimumLine = static_cast<size_t>(width_) * format.bytesPerPixel;
  const size_t line = bytesPerLine_ > 0 && static_cast<size_t>(bytesPerLine_) >= minimumLine
                          ? static_cast<size_t>(bytesPerLine_) : minimumLine;
  const size_t lines = static_cast<size_t>(height_);
  const size_t chromaLines = (lines + 1) / 2;
  const uint8_t* planes[4] = {data, nullptr, nullptr, nullptr};
  int strides[4] = {static_cast<int>(line), 0, 0, 0};
  size_t needed = line * lines;
  switch (format.layout) {
    case Layout::packed:
      break;
    case Layout::semiPlanar:
      planes[1] = data + line * lines;
      strides[1] = static_cast<int>(line);
      needed += line * chromaLines;
      break;
    case Layout::planar:
    case Layout::planarSwapped: {
      const size_t chromaLine = line / 2;
      const uint8_t* first = data + line * lines;
      const uint8_t* second = first + chromaLine * chromaLines;
      const bool swapped = format.layout == Layout::planarSwapped;
      planes[1] = swapped ? second : first;
      planes[2] = swapped ? first : second;
      strides[1] = strides[2] = static_cast<int>(chromaLine);
      needed += 2 * chromaLine * chromaLines;
      break;
    }
    case Layout::jpeg:
      break;
  }
  // A short buffer is a frame the device (or the bus) cut off.
  if (!data || size < needed) return nullptr;
  return convert(planes, strides, format.avFormat, false);
}

std::shared_ptr<VideoFrame> V4L2FrameDecoder::decodeJpeg(const uint8_t* data, size_t size) {
  if (!data || size < 4 || size > static_cast<size_t>(INT32_MAX) - AV_INPUT_BUFFER_PADDING_SIZE) return nullptr;
  av_packet_unref(packet_.get());
  // The decoder reads a little past the end: copy into a padded packet.
  if (av_new_packet(packet_.get(), static_cast<int>(size)) < 0) return nullptr;
  std::memcpy(packet_->data, data, size);
  int rc = avcodec_send_packet(jpegDecoder_.get(), packet_.get());
  if (rc < 0) {
    // Drop whatever a failed frame left inside the decoder.
    avcodec_flush_buffers(jpegDecoder_.get());
    return nullptr;
  }
  rc = avcodec_receive_frame(jpegDecoder_.get(), decoded_.get());
  if (rc < 0) {
    avcodec_flush_buffers(jpegDecoder_.get());
    return nullptr;
  }
  std::shared_ptr<VideoFrame> frame;
  const bool damaged = decoded_->decode_error_flags != 0 || (decoded_->flags & AV_FRAME_FLAG_CORRUPT);
  if (!damaged && decoded_->width == width_ && decoded_->height == height_) {
    bool fullRange = decoded_->color_range == AVCOL_RANGE_JPEG;
    const AVPixelFormat format = withoutFullRange(static_cast<AVPixelFormat>(decoded_->format), fullRange);
    const uint8_t* planes[4] = {decoded_->data[0], decoded_->data[1], decoded_->data[2], decoded_->data[3]};
    frame = convert(planes, decoded_->linesize, format, fullRange);
  }
  av_frame_unref(decoded_.get());
  return frame;
}

std::shared_ptr<VideoFrame> V4L2FrameDecoder::convert(const uint8_t* const planes[4], const int strides[4],
                                                      int sourceFormat, bool fullRange) {
  const auto source = static_cast<AVPixelFormat>(sourceFormat);
  scaler_.reset(sws_getCachedContext(scaler_.release(), width_, height_, source, width_, height_,
                                     AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr));
  if (!scaler_) return nullptr;
  // The writer takes BT.601 limited range, as every other source gives it.
  const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
  sws_setColorspaceDetails(scaler_.get(), coefficients, fullRange ? 1 : 0, coefficients, 0, 0, 1 << 16, 1 << 16);
  auto frame = pool_.take(width_, height_);
  uint8_t* out[4] = {frame->mutablePlane(0), frame->mutablePlane(1), frame->mutablePlane(2), nullptr};
  int outStrides[4] = {frame->strides[0], frame->strides[1], frame->strides[2], 0};
  if (sws_scale(scaler_.get(), planes, strides, 0, height_, out, outStrides) != height_) return nullptr;
  return frame;
}

}  // namespace vorlet
