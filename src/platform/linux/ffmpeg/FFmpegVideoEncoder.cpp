#include "platform/linux/ffmpeg/FFmpegVideoEncoder.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "platform/linux/ffmpeg/FFmpegMovieFile.hpp"
#include "platform/linux/ffmpeg/MovieTimeline.hpp"

#include <libyuv/convert.h>

extern "C" {
#include <libavutil/opt.h>
}

namespace vorlet {

namespace {

// Sub-millisecond presentation times.
constexpr AVRational kVideoTimeBase{1, 90000};
// Highest capture rate; only guides x264's level choice, the track keeps
// the real frame times.
constexpr AVRational kFrameRateHint{60, 1};
// Used for a last frame whose length nothing tells.
constexpr int64_t kFallbackFrameTicks = 90000 / 30;
// Key frames are at most this far apart in movie time; a frame this close
// to the interval's end becomes the key frame rather than waiting for a
// repeat.
constexpr int64_t kKeyInterval = 2 * 90000;
constexpr int64_t kKeyTolerance = 90000 / 25;
// A packet is written once the next one gives its duration. When no frame
// has come for this long the last packet is written at once, with the time
// that has passed as its duration, so that what the screen showed reaches
// the file although it stands still. (libx264 itself holds one frame back,
// as it takes variable frame times: a frame's packet comes out with the
// next frame, so the very first frame is repeated after kFirstRepeat to
// bring its packet out.)
constexpr std::chrono::milliseconds kEarlyWrite{250};
constexpr int64_t kFirstRepeat = 90000 / 4;
// A repeat is made only this long after its time has passed, so a frame
// captured before it and still on its way is not left out.
constexpr std::chrono::milliseconds kRepeatMargin{500};

// libx264's threads, set by the picture size and never by the machine (left
// alone, x264 starts 1.5 threads per core, each with its own frames). Up to
// about 1080p one thread (the track's encoder thread itself) encodes 30 fps
// at ultrafast several times over; larger pictures are cut into slices
// encoded side by side, which share one frame's buffers and hold no frame
// back (see docs/performance.md).
int x264ThreadsFor(int width, int height) {
  const int64_t pixels = static_cast<int64_t>(width) * height;
  if (pixels <= 2560 * 1080) return 1;
  if (pixels <= 2560 * 1600) return 2;
  return 4;
}

// Every libx264 option lives here. ultrafast keeps 1080p at 30 fps well
// inside two cores (see docs/media.md); Baseline has no B-frames, so packets
// come out in input order.
AVDictionary* x264Options(int width, int height) {
  AVDictionary* options = nullptr;
  av_dict_set(&options, "preset", "ultrafast", 0);
  av_dict_set(&options, "profile", "baseline", 0);
  av_dict_set(&options, "crf", "23", 0);
  // A key frame asked for is an IDR frame: a clean point to seek to.
  av_dict_set(&options, "forced-idr", "1", 0);
  const int threads = x264ThreadsFor(width, height);
  av_dict_set_int(&options, "threads", threads, 0);
  if (threads > 1) av_dict_set(&options, "x264-params", "sliced-threads=1:sync-lookahead=0:lookahead-threads=1", 0);
  return options;
}

AVPixelFormat avFormatOf(PixelFormat format) {
  switch (format) {
    case PixelFormat::I420:
      return AV_PIX_FMT_YUV420P;
    case PixelFormat::NV12:
      return AV_PIX_FMT_NV12;
    case PixelFormat::BGRX:
      return AV_PIX_FMT_BGR0;
    case PixelFormat::YUYV422:
      return AV_PIX_FMT_YUYV422;
    case PixelFormat::RGB24:
      return AV_PIX_FMT_RGB24;
  }
  return AV_PIX_FMT_NONE;
}

// Plane pointers of `rect` inside `frame`; rect.x and rect.y are even.
void regionPlanes(const VideoFrame& frame, const PixelRect& r, const uint8_t* planes[4], int strides[4]) {
  for (int i = 0; i < 4; i++) {
    planes[i] = nullptr;
    strides[i] = 0;
  }
  auto at = [&](int plane, int row, int byteOffset) {
    strides[plane] = frame.strides[plane];
    planes[plane] = frame.planes[plane] + static_cast<ptrdiff_t>(row) * frame.strides[plane] + byteOffset;
  };
  switch (frame.format) {
    case PixelFormat::I420:
      at(0, r.y, r.x);
      at(1, r.y / 2, r.x / 2);
      at(2, r.y / 2, r.x / 2);
      break;
    case PixelFormat::NV12:
      at(0, r.y, r.x);
      at(1, r.y / 2, r.x);
      break;
    case PixelFormat::BGRX:
      at(0, r.y, r.x * 4);
      break;
    case PixelFormat::YUYV422:
      at(0, r.y, r.x * 2);
      break;
    case PixelFormat::RGB24:
      at(0, r.y, r.x * 3);
      break;
  }
}

bool hasPixels(const VideoFrame& frame) {
  if (frame.width <= 0 || frame.height <= 0 || !frame.planes[0]) return false;
  switch (frame.format) {
    case PixelFormat::I420:
      return frame.planes[1] && frame.planes[2];
    case PixelFormat::NV12:
      return frame.planes[1] != nullptr;
    default:
      return true;
  }
}

int wholePixels(double v) { return std::isfinite(v) && v >= 0 && v < 1e5 ? static_cast<int>(v) : 0; }

}  // namespace

VideoFraming VideoFraming::fromSettings(const VideoOutputSettings& settings) {
  VideoFraming f;
  f.requestedWidth = wholePixels(settings.width);
  f.requestedHeight = wholePixels(settings.height);
  f.encodedWidth = f.requestedWidth & ~1;
  f.encodedHeight = f.requestedHeight & ~1;
  f.aspectFill = settings.aspectFill;
  return f;
}

PixelRect VideoFraming::sourceRect(int frameWidth, int frameHeight) const {
  PixelRect r{0, 0, frameWidth, frameHeight};
  if (aspectFill && requestedWidth > 0 && requestedHeight > 0) {
    // The largest centred region with the track's proportions.
    double aspect = static_cast<double>(requestedWidth) / requestedHeight;
    int w = static_cast<int>(std::lround(frameHeight * aspect));
    int h = static_cast<int>(std::lround(frameWidth / aspect));
    if (w <= frameWidth) {
      r.width = w;
    } else {
      r.height = std::min(h, frameHeight);
    }
    r.x = ((frameWidth - r.width) / 2) & ~1;
    r.y = ((frameHeight - r.height) / 2) & ~1;
  }
  if (r.width == requestedWidth && r.height == requestedHeight) {
    // Same size as asked: only the odd last column or row goes.
    r.width = encodedWidth;
    r.height = encodedHeight;
  }
  return r;
}

FFmpegVideoEncoder::FFmpegVideoEncoder(const VideoOutputSettings& settings, std::shared_ptr<MovieTimeline> timeline)
    : framing_(VideoFraming::fromSettings(settings)), timeline_(std::move(timeline)) {}

void FFmpegVideoEncoder::open(FFmpegMovieFile& file) {
  if (!framing_.isUsable()) {
    throw std::runtime_error("Invalid video size " + std::to_string(framing_.requestedWidth) + "x" +
                             std::to_string(framing_.requestedHeight));
  }
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) throw std::runtime_error("The H.264 encoder (libx264) is not available");
  codec_.reset(avcodec_alloc_context3(codec));
  if (!codec_) throw std::runtime_error("Cannot allocate the H.264 encoder");
  codec_->width = framing_.encodedWidth;
  codec_->height = framing_.encodedHeight;
  codec_->pix_fmt = AV_PIX_FMT_YUV420P;
  codec_->time_base = kVideoTimeBase;
  codec_->framerate = kFrameRateHint;
  codec_->max_b_frames = 0;
  // libswscale and libyuv produce BT.601 limited-range YUV. The pixels
  // themselves are the screen's sRGB: BT.709 primaries, sRGB transfer.
  codec_->color_range = AVCOL_RANGE_MPEG;
  codec_->colorspace = AVCOL_SPC_SMPTE170M;
  codec_->color_primaries = AVCOL_PRI_BT709;
  codec_->color_trc = AVCOL_TRC_IEC61966_2_1;
  if (file.needsGlobalHeader()) codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* options = x264Options(framing_.encodedWidth, framing_.encodedHeight);
  int r = avcodec_open2(codec_.get(), codec, &options);
  av_dict_free(&options);
  if (r < 0) throw std::runtime_error("Cannot open the H.264 encoder: " + ffmpegErrorText(r));
  streamIndex_ = file.addStream(codec_.get());
  file_ = &file;
  packet_.reset(av_packet_alloc());
  pending_.reset(av_packet_alloc());
  wrapped_.reset(av_frame_alloc());
  lastPicture_.reset(av_frame_alloc());
  repeat_.reset(av_frame_alloc());
  if (!packet_ || !pending_ || !wrapped_ || !lastPicture_ || !repeat_) throw std::runtime_error("Out of memory");
}

AVFrame* FFmpegVideoEncoder::picture(const VideoFrame& frame) {
  if (!hasPixels(frame)) return nullptr;
  PixelRect rect = framing_.sourceRect(frame.width, frame.height);
  if (rect.width < 2 || rect.height < 2) return nullptr;
  const uint8_t* planes[4];
  int strides[4];
  regionPlanes(frame, rect, planes, strides);

  if (frame.format == PixelFormat::I420 && !framing_.needsScaling(rect)) {
    // Straight through: the encoder gets a reference to the captured pixels.
    av_frame_unref(wrapped_.get());
    auto* holder = new std::shared_ptr<void>(frame.storage);
    AVBufferRef* buf = av_buffer_create(
        const_cast<uint8_t*>(frame.planes[0]), 1,
        [](void* opaque, uint8_t*) { delete static_cast<std::shared_ptr<void>*>(opaque); }, holder,
        AV_BUFFER_FLAG_READONLY);
    if (!buf) {
      delete holder;
      return nullptr;
    }
    wrapped_->buf[0] = buf;
    wrapped_->format = AV_PIX_FMT_YUV420P;
    wrapped_->width = framing_.encodedWidth;
    wrapped_->height = framing_.encodedHeight;
    for (int i = 0; i < 3; i++) {
      wrapped_->data[i] = const_cast<uint8_t*>(planes[i]);
      wrapped_->linesize[i] = strides[i];
    }
    return wrapped_.get();
  }

  AVFrame* scaled = freePictureBuffer();

  if (frame.format == PixelFormat::BGRX && !framing_.needsScaling(rect)) {
    // Screen grabs: libyuv converts about ten times faster than libswscale.
    libyuv::ARGBToI420(planes[0], strides[0], scaled->data[0], scaled->linesize[0], scaled->data[1],
                       scaled->linesize[1], scaled->data[2], scaled->linesize[2], rect.width, rect.height);
    return scaled;
  }

  AVPixelFormat source = avFormatOf(frame.format);
  scaler_.reset(sws_getCachedContext(scaler_.release(), rect.width, rect.height, source, framing_.encodedWidth,
                                     framing_.encodedHeight, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr,
                                     nullptr));
  if (!scaler_) throw std::runtime_error("Cannot convert video frames of this format");
  sws_scale(scaler_.get(), planes, strides, 0, rect.height, scaled->data, scaled->linesize);
  return scaled;
}

AVFrame* FFmpegVideoEncoder::freePictureBuffer() {
  // Two buffers take turns: one may hold the last picture, kept for repeats.
  for (FramePtr& buffer : scaled_) {
    if (!buffer) {
      buffer.reset(av_frame_alloc());
      if (!buffer) throw std::runtime_error("Out of memory");
      buffer->format = AV_PIX_FMT_YUV420P;
      buffer->width = framing_.encodedWidth;
      buffer->height = framing_.encodedHeight;
      if (av_frame_get_buffer(buffer.get(), 0) < 0) throw std::runtime_error("Out of memory");
    }
    if (av_frame_is_writable(buffer.get())) return buffer.get();
  }
  if (av_frame_make_writable(scaled_[0].get()) < 0) throw std::runtime_error("Out of memory");
  return scaled_[0].get();
}

void FFmpegVideoEncoder::encode(const SampleBuffer& sample) {
  if (!codec_ || !sample.video || !sample.presentationTimeStamp.isValid()) return;
  const std::optional<int64_t> offset = timeline_->offsetOf(sample.presentationTimeStamp, kVideoTimeBase.den);
  if (!offset || *offset < 0) return;
  const int64_t pts = *offset;
  if (const std::optional<int64_t> end = timeline_->endOffset(kVideoTimeBase.den); end && pts >= *end) return;
  // A capture clock may repeat a value (or go back). Such a frame would be
  // shown for no time at all; dropping it keeps the track strictly
  // increasing.
  if (lastPts_ && pts <= *lastPts_) {
    ++leftOut_;
    return;
  }

  AVFrame* frame = picture(*sample.video);
  if (!frame) return;
  repeatUpTo(pts);
  const MediaTime duration = sample.duration.convertScale(kVideoTimeBase.den);
  lastFrameDuration_ = duration.isValid() && duration.value > 0 ? duration.value : 0;
  lastFrameArrival_ = Clock::now();
  av_frame_unref(lastPicture_.get());
  const int kept = av_frame_ref(lastPicture_.get(), frame);
  try {
    encodePicture(frame, pts);
  } catch (...) {
    av_frame_unref(wrapped_.get());
    throw;
  }
  av_frame_unref(wrapped_.get());
  if (kept < 0) throw std::runtime_error("Out of memory");
}

void FFmpegVideoEncoder::encodePicture(AVFrame* frame, int64_t pts) {
  frame->pts = pts;
  const bool keyDue = !lastKeyPts_ || pts - *lastKeyPts_ >= kKeyInterval - kKeyTolerance;
  frame->pict_type = keyDue ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  if (keyDue) lastKeyPts_ = pts;
  send(frame);
  lastPts_ = pts;
  picturesEncoded_++;
}

bool FFmpegVideoEncoder::beforeEnd(int64_t pts) const {
  const std::optional<int64_t> end = timeline_->endOffset(kVideoTimeBase.den);
  return !end || pts < *end;
}

void FFmpegVideoEncoder::repeatPicture(int64_t pts) {
  if (av_frame_ref(repeat_.get(), lastPicture_.get()) < 0) throw std::runtime_error("Out of memory");
  try {
    encodePicture(repeat_.get(), pts);
  } catch (...) {
    av_frame_unref(repeat_.get());
    throw;
  }
  av_frame_unref(repeat_.get());
}

void FFmpegVideoEncoder::repeatUpTo(int64_t pts) {
  while (lastPts_ && lastKeyPts_ && lastPicture_->buf[0] && pts > *lastKeyPts_ + kKeyInterval) {
    const int64_t due = *lastKeyPts_ + kKeyInterval;
    if (due <= *lastPts_) break;
    repeatPicture(due);
  }
}

void FFmpegVideoEncoder::idle() {
  if (!codec_ || !lastPts_ || !lastPicture_->buf[0]) return;
  const auto sinceLast = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - lastFrameArrival_);
  const auto ticks = [](std::chrono::microseconds t) { return t.count() * kVideoTimeBase.den / 1'000'000; };
  if (pending_->data && sinceLast >= kEarlyWrite) {
    // The final index takes every duration but the last from the next
    // frame's time; only the fragment on disk keeps this one.
    writePending(std::max<int64_t>(1, *lastPts_ + ticks(sinceLast) - pending_->pts), true);
    file_->cutFragment();
  }
  const auto waited = sinceLast - kRepeatMargin;
  if (waited.count() <= 0) return;
  // The movie's time now, less the margin: a frame from before it would have
  // come by now.
  const int64_t settled = *lastPts_ + ticks(waited);
  int64_t due = (lastKeyPts_ ? *lastKeyPts_ : *lastPts_) + kKeyInterval;
  if (picturesEncoded_ == 1) due = std::min(due, *lastPts_ + kFirstRepeat);
  if (due <= *lastPts_ || settled < due || !beforeEnd(due)) return;
  const int64_t advance = due - *lastPts_;
  repeatPicture(due);
  // The repeat stands in for a frame: the next one is measured from it.
  lastFrameArrival_ += std::chrono::microseconds(advance * 1'000'000 / kVideoTimeBase.den);
}

void FFmpegVideoEncoder::send(AVFrame* frame) {
  int r = avcodec_send_frame(codec_.get(), frame);
  if (r < 0 && r != AVERROR_EOF) throw std::runtime_error("H.264 encoding failed: " + ffmpegErrorText(r));
  while (true) {
    r = avcodec_receive_packet(codec_.get(), packet_.get());
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
    if (r < 0) throw std::runtime_error("H.264 encoding failed: " + ffmpegErrorText(r));
    if (packet_->flags & AV_PKT_FLAG_KEY) lastKeyPts_ = std::max(lastKeyPts_.value_or(packet_->pts), packet_->pts);
    if (pending_->data) writePending(packet_->pts - pending_->pts);
    av_packet_move_ref(pending_.get(), packet_.get());
  }
}

void FFmpegVideoEncoder::writePending(int64_t duration, bool early) {
  pending_->duration = duration;
  earlyPts_.reset();
  if (early) earlyPts_ = pending_->pts;
  file_->writePacket(streamIndex_, pending_.get(), codec_->time_base);
  av_packet_unref(pending_.get());
}

void FFmpegVideoEncoder::finish() {
  if (!codec_) return;
  // A still end of the movie gets its key frames too.
  if (const std::optional<int64_t> end = timeline_->endOffset(kVideoTimeBase.den)) repeatUpTo(*end);
  send(nullptr);
  if (!pending_->data) {
    // The last packet went out early: the index still ends the track at the
    // session's end.
    const std::optional<int64_t> end = timeline_->endOffset(kVideoTimeBase.den);
    if (earlyPts_ && end && *end > *earlyPts_) {
      file_->setLastDuration(streamIndex_, *end - *earlyPts_, codec_->time_base);
    }
    return;
  }
  int64_t duration = 0;
  // The track ends exactly where the session ends.
  if (const std::optional<int64_t> end = timeline_->endOffset(kVideoTimeBase.den)) duration = *end - pending_->pts;
  if (duration <= 0) duration = lastFrameDuration_ > 0 ? lastFrameDuration_ : kFallbackFrameTicks;
  writePending(duration);
}

}  // namespace vorlet
