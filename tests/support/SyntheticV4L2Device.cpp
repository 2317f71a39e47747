/*
 * Emulates a V4L2 capture driver in memory. control() handles each ioctl under stateMutex_ and
 * keeps the current format, size, frame interval, buffer pool and queue, while map() hands out a
 * buffer's bytes by the offset that QUERYBUF reported. A reader must call REQBUFS, QBUF and
 * STREAMON before DQBUF yields frames. STREAMON arms the timerfd at the frame period and dequeue()
 * consumes its expirations, so a frame is ready only after the timer has fired. Each frame is
 * drawn with drawSyntheticPattern and converted by render() into the set pixel format, with JPEG
 * going through an FFmpeg MJPEG encoder kept across frames, and spec fields inject short frames,
 * unplugging, size switches, forced sizes, refused formats and silence.
 */
#include "SyntheticV4L2Device.hpp"

#include <linux/videodev2.h>
#include <libyuv/convert_from.h>
#include <libyuv/planar_functions.h>
#include <sys/mman.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "SyntheticCaptureDevices.hpp"
#include "platform/MediaTime.hpp"

namespace vorlet {

namespace {

// Upper bound on the buffers REQBUFS grants; a larger count asked is lowered to this and reported
// back in r->count.
constexpr uint32_t kMaxBuffers = 8;

bool isJpeg(uint32_t pixelFormat) { return pixelFormat == V4L2_PIX_FMT_MJPEG || pixelFormat == V4L2_PIX_FMT_JPEG; }

// Line stride of the first plane for the packed and planar formats, e.g. YUYV at 640 wide gives
// 1280; JPEG and any other format get 0, having no fixed line length.
uint32_t bytesPerLine(uint32_t pixelFormat, int width) {
  switch (pixelFormat) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY: return static_cast<uint32_t>(width) * 2;
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_YUV420: return static_cast<uint32_t>(width);
    default: return 0;
  }
}

// Room for a frame of this size; JPEG frames get as much as YUYV would need.
uint32_t imageSize(uint32_t pixelFormat, int width, int height) {
  // Example: 640x480 NV12 needs 307200 * 3 / 2 = 460800 bytes, while YUYV or MJPEG get 614400.
  const auto pixels = static_cast<uint32_t>(width) * static_cast<uint32_t>(height);
  if (pixelFormat == V4L2_PIX_FMT_NV12 || pixelFormat == V4L2_PIX_FMT_YUV420) return pixels * 3 / 2;
  return pixels * 2;
}

}  // namespace

// Starts at the first size of the first format; with no formats the pixel format stays 0 and the
// size 0x0. The timerfd is non-blocking, so dequeue() reads it without waiting when no period has
// elapsed.
SyntheticV4L2Device::SyntheticV4L2Device(std::string path, SyntheticV4L2Spec spec)
    : path_(std::move(path)), spec_(std::move(spec)), timer_(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {
  if (!spec_.formats.empty()) {
    pixelFormat_ = spec_.formats.front().pixelFormat;
    if (!spec_.formats.front().sizes.empty()) {
      width_ = spec_.formats.front().sizes.front().width;
      height_ = spec_.formats.front().sizes.front().height;
    }
  }
}

SyntheticV4L2Device::~SyntheticV4L2Device() {
  // timer_ is negative if timerfd_create failed, so only a real descriptor is closed.
  if (timer_ >= 0) ::close(timer_);
}

int SyntheticV4L2Device::fail(int error) {
  // Reports an error as ioctl does, errno set and -1 returned, so control() can return it
  // directly.
  errno = error;
  return -1;
}

void* SyntheticV4L2Device::map(size_t length, off_t offset) {
  // Stands in for mmap: the buffer whose QUERYBUF offset matches and which holds at least length
  // bytes is returned; its memory belongs to buffers_ and lives only until the next REQBUFS clears
  // the pool.
  MutexLock lock(stateMutex_);
  for (Buffer& b : buffers_) {
    if (b.offset == static_cast<uint32_t>(offset) && length <= b.bytes.size()) return b.bytes.data();
  }
  errno = EINVAL;
  return MAP_FAILED;
}

int SyntheticV4L2Device::control(unsigned long request, void* argument) {
  // Every request runs under stateMutex_, so a dequeue on a reader thread never interleaves with a
  // format or buffer change; unknown requests fail with ENOTTY as a driver answers an ioctl it
  // lacks.
  MutexLock lock(stateMutex_);
  switch (request) {
    case VIDIOC_QUERYCAP: {
      auto* cap = static_cast<v4l2_capability*>(argument);
      *cap = {};
      // At most one byte less than the field is copied, and the zeroed struct keeps the
      // terminator.
      std::strncpy(reinterpret_cast<char*>(cap->driver), "vorlet-synth", sizeof cap->driver - 1);
      cap->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
      // V4L2_CAP_DEVICE_CAPS tells the reader that device_caps is filled in.
      cap->capabilities = cap->device_caps | V4L2_CAP_DEVICE_CAPS;
      return 0;
    }
    case VIDIOC_ENUM_FMT: {
      auto* d = static_cast<v4l2_fmtdesc*>(argument);
      // Callers step index up from 0 until EINVAL, which ends the list.
      if (d->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || d->index >= spec_.formats.size()) return fail(EINVAL);
      d->pixelformat = spec_.formats[d->index].pixelFormat;
      d->flags = isJpeg(d->pixelformat) ? V4L2_FMT_FLAG_COMPRESSED : 0;
      return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
      auto* e = static_cast<v4l2_frmsizeenum*>(argument);
      for (const auto& f : spec_.formats) {
        // Sizes exist only for an offered pixel format; an unknown format fails at every index.
        if (f.pixelFormat != e->pixel_format) continue;
        if (e->index >= f.sizes.size()) return fail(EINVAL);
        e->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        e->discrete = {static_cast<uint32_t>(f.sizes[e->index].width), static_cast<uint32_t>(f.sizes[e->index].height)};
        return 0;
      }
      return fail(EINVAL);
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
      auto* e = static_cast<v4l2_frmivalenum*>(argument);
      for (const auto& f : spec_.formats) {
        if (f.pixelFormat != e->pixel_format) continue;
        for (const auto& s : f.sizes) {
          // Intervals are looked up by exact format and size; a size not offered ends with EINVAL.
          if (s.width != static_cast<int>(e->width) || s.height != static_cast<int>(e->height)) continue;
          if (e->index >= s.intervals.size()) return fail(EINVAL);
          e->type = V4L2_FRMIVAL_TYPE_DISCRETE;
          e->discrete = {s.intervals[e->index].numerator, s.intervals[e->index].denominator};
          return 0;
        }
      }
      return fail(EINVAL);
    }
    case VIDIOC_G_FMT:
    case VIDIOC_S_FMT: {
      auto* f = static_cast<v4l2_format*>(argument);
      if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
      if (request == VIDIOC_S_FMT) {
        // Buffers were sized for the current format, so it can only change once the pool is empty
        // (REQBUFS with count 0) and streaming is off.
        if (streaming_ || !buffers_.empty()) return fail(EBUSY);
        if (spec_.refusesFormats) return fail(EINVAL);
        if (int rc = setFormat(argument); rc < 0) return rc;
      }
      // G_FMT and a successful S_FMT both report the format now in force, which setFormat may have
      // moved away from what was asked.
      f->fmt.pix = {};
      f->fmt.pix.pixelformat = pixelFormat_;
      f->fmt.pix.width = static_cast<uint32_t>(width_);
      f->fmt.pix.height = static_cast<uint32_t>(height_);
      f->fmt.pix.field = V4L2_FIELD_NONE;
      f->fmt.pix.bytesperline = bytesPerLine(pixelFormat_, width_);
      f->fmt.pix.sizeimage = imageSize(pixelFormat_, width_, height_);
      return 0;
    }
    case VIDIOC_S_PARM:
    case VIDIOC_G_PARM: {
      auto* p = static_cast<v4l2_streamparm*>(argument);
      if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
      if (request == VIDIOC_S_PARM) {
        const V4L2Interval asked{p->parm.capture.timeperframe.numerator, p->parm.capture.timeperframe.denominator};
        // A zero numerator or denominator keeps the previous interval; e.g. 1/15 sets 15 fps, and
        // STREAMON later derives a 66,666,666 ns period.
        if (asked.numerator && asked.denominator) interval_ = asked;
      }
      p->parm.capture = {};
      p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
      p->parm.capture.timeperframe = {interval_.numerator, interval_.denominator};
      return 0;
    }
    case VIDIOC_REQBUFS: {
      auto* r = static_cast<v4l2_requestbuffers*>(argument);
      // Only mmap buffers are offered, and the pool cannot be rebuilt while streaming.
      if (r->memory != V4L2_MEMORY_MMAP || streaming_) return fail(EINVAL);
      // Reallocating drops old buffers and the queue, so pointers from map() no longer hold.
      buffers_.clear();
      queued_.clear();
      r->count = std::min(r->count, kMaxBuffers);
      const uint32_t size = imageSize(pixelFormat_, width_, height_);
      const auto page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
      // Offsets are page-aligned: with 460800-byte buffers and 4096-byte pages the stride is 113
      // pages, 462848, so buffer 1 starts at 462848.
      const uint32_t stride = (size + page - 1) / page * page;
      for (uint32_t i = 0; i < r->count; ++i) buffers_.push_back({std::vector<uint8_t>(size), i * stride});
      return 0;
    }
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF: {
      auto* b = static_cast<v4l2_buffer*>(argument);
      if (b->index >= buffers_.size()) return fail(EINVAL);
      if (request == VIDIOC_QUERYBUF) {
        b->length = static_cast<uint32_t>(buffers_[b->index].bytes.size());
        b->m.offset = buffers_[b->index].offset;
        return 0;
      }
      // A buffer already queued cannot be queued twice; buffers are filled in the order they were
      // queued.
      if (std::find(queued_.begin(), queued_.end(), b->index) != queued_.end()) return fail(EINVAL);
      queued_.push_back(b->index);
      return 0;
    }
    case VIDIOC_DQBUF:
      return dequeue(argument);
    case VIDIOC_STREAMON: {
      if (buffers_.empty()) return fail(EINVAL);
      streaming_ = true;
      // Start time and tick count reset so timestamps count periods from this STREAMON.
      streamStartNs_ = monotonicNanoseconds();
      ticks_ = 0;
      // For 1/30 the period is 1e9 / 30 = 33,333,333 ns; the denominator is at least 1 to avoid
      // dividing by zero.
      periodNs_ = static_cast<int64_t>(interval_.numerator) * 1'000'000'000 / std::max<uint32_t>(interval_.denominator, 1);
      // A silent device or zero period never arms the timer, so the poll descriptor never becomes
      // readable and each DQBUF fails with EAGAIN.
      if (!spec_.silent && periodNs_ > 0) {
        itimerspec tick{};
        // First expiry comes one period after STREAMON, then once every period.
        tick.it_interval = {static_cast<time_t>(periodNs_ / 1'000'000'000), static_cast<long>(periodNs_ % 1'000'000'000)};
        tick.it_value = tick.it_interval;
        timerfd_settime(timer_, 0, &tick, nullptr);
      }
      return 0;
    }
    case VIDIOC_STREAMOFF: {
      // Queued buffers are dropped and must be queued again, but the pool and sequence_ are kept.
      streaming_ = false;
      queued_.clear();
      itimerspec off{};
      timerfd_settime(timer_, 0, &off, nullptr);
      return 0;
    }
    default:
      return fail(ENOTTY);
  }
}

// As drivers do: an unknown format becomes the first offered, a size not
// offered the nearest offered one.
int SyntheticV4L2Device::setFormat(void* argument) {
  const auto& pix = static_cast<v4l2_format*>(argument)->fmt.pix;
  // Falls back to the first format; if a format were listed twice, the last match would win.
  const V4L2FormatOffer* format = &spec_.formats.front();
  for (const auto& f : spec_.formats) {
    if (f.pixelFormat == pix.pixelformat) format = &f;
  }
  pixelFormat_ = format->pixelFormat;
  // A forced size is set even when no offered size matches it.
  if (spec_.forcedSize) {
    std::tie(width_, height_) = *spec_.forcedSize;
    return 0;
  }
  // Distance is the area difference plus the width difference. Asking 800x600 from 640x480 and
  // 1280x720 gives 172960 against 442080, so 640x480 wins; on a tie the earlier size stays because
  // of the strict comparison.
  int64_t bestDistance = INT64_MAX;
  for (const auto& s : format->sizes) {
    const int64_t d = std::llabs(static_cast<int64_t>(s.width) * s.height - static_cast<int64_t>(pix.width) * pix.height) +
                      std::llabs(static_cast<int64_t>(s.width) - pix.width);
    if (d < bestDistance) {
      bestDistance = d;
      width_ = s.width;
      height_ = s.height;
    }
  }
  return 0;
}

int SyntheticV4L2Device::dequeue(void* argument) {
  auto* b = static_cast<v4l2_buffer*>(argument);
  // DQBUF only works after STREAMON.
  if (!streaming_) return fail(EINVAL);
  const int64_t nowNs = monotonicNanoseconds();
  // Checked before the timer, so once the time has passed each call fails with ENODEV, like a
  // removed camera.
  if (spec_.unplugAfterSeconds > 0 && nowNs - streamStartNs_ >= static_cast<int64_t>(spec_.unplugAfterSeconds * 1e9)) {
    return fail(ENODEV);
  }
  uint64_t ticks = 0;
  // Reading a non-blocking timerfd returns the expirations since the last read, or fails with
  // EAGAIN when there are none; both count as an empty dequeue.
  if (::read(timer_, &ticks, sizeof ticks) != sizeof ticks || ticks == 0) {
    ++emptyDequeues_;
    return fail(EAGAIN);
  }
  // Stamped, as a driver does, with the time the frame was taken, not the
  // time it is read.
  ticks_ += ticks;
  // ticks_ sums every expiration, so missed periods advance the stamp but still yield one frame:
  // at 30 fps a read of 3 ticks moves it by 100 ms.
  const int64_t takenNs = streamStartNs_ + static_cast<int64_t>(ticks_) * periodNs_;
  // Like a driver with no buffer queued: the frame is lost.
  if (queued_.empty()) return fail(EAGAIN);
  // Buffers come back in the order they were queued.
  const uint32_t index = queued_.front();
  queued_.pop_front();
  Buffer& buffer = buffers_[index];
  // sequence_ advances only for delivered frames, so lost frames leave no gap in the numbers.
  const int64_t frame = sequence_++;
  int width = width_, height = height_;
  // Past the threshold, frames are rendered at twice the set size into buffers sized for it; raw
  // formats then fail render's capacity check and carry 0 bytes, while JPEG can still fit.
  if (spec_.switchSizeAfterFrames > 0 && frame >= spec_.switchSizeAfterFrames) {
    width *= 2;
    height *= 2;
  }
  size_t used = render(buffer.bytes.data(), buffer.bytes.size(), width, height);
  // With shortFrameEvery 3, frames 2, 5, 8 and so on report half their bytes.
  if (spec_.shortFrameEvery > 0 && (frame + 1) % spec_.shortFrameEvery == 0) used /= 2;

  *b = {};
  b->index = index;
  b->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  b->memory = V4L2_MEMORY_MMAP;
  b->bytesused = static_cast<uint32_t>(used);
  b->length = static_cast<uint32_t>(buffer.bytes.size());
  b->m.offset = buffer.offset;
  b->sequence = static_cast<uint32_t>(frame);
  // The monotonic flag tells the reader the stamp uses the same clock as monotonicNanoseconds.
  b->flags = V4L2_BUF_FLAG_DONE | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
  b->timestamp = {static_cast<time_t>(takenNs / 1'000'000'000),
                  static_cast<suseconds_t>(takenNs % 1'000'000'000 / 1000)};
  return 0;
}

size_t SyntheticV4L2Device::render(uint8_t* out, size_t capacity, int width, int height) {
  // Drawn at sequence_, which dequeue() has already moved past this frame's number; the result is
  // the byte count written, 0 if it does not fit, the format is unknown or encoding fails.
  const auto picture = drawSyntheticPattern(width, height, sequence_);
  const uint8_t* y = picture->planes[0];
  const uint8_t* u = picture->planes[1];
  const uint8_t* v = picture->planes[2];
  const int ys = picture->strides[0], us = picture->strides[1], vs = picture->strides[2];
  const size_t pixels = static_cast<size_t>(width) * height;
  switch (pixelFormat_) {
    case V4L2_PIX_FMT_YUYV:
      if (capacity < pixels * 2) return 0;
      // YUY2 packs two bytes per pixel, so each row is width * 2 bytes.
      libyuv::I420ToYUY2(y, ys, u, us, v, vs, out, width * 2, width, height);
      return pixels * 2;
    case V4L2_PIX_FMT_UYVY:
      if (capacity < pixels * 2) return 0;
      libyuv::I420ToUYVY(y, ys, u, us, v, vs, out, width * 2, width, height);
      return pixels * 2;
    case V4L2_PIX_FMT_NV12:
      if (capacity < pixels * 3 / 2) return 0;
      // NV12: the Y plane, then interleaved UV starting right after pixels bytes.
      libyuv::I420ToNV12(y, ys, u, us, v, vs, out, width, out + pixels, width, width, height);
      return pixels * 3 / 2;
    case V4L2_PIX_FMT_YUV420:
      if (capacity < pixels * 3 / 2) return 0;
      // Planar I420: Y, then U at pixels, V at pixels + pixels / 4.
      libyuv::I420Copy(y, ys, u, us, v, vs, out, width, out + pixels, width / 2, out + pixels + pixels / 4, width / 2,
                       width, height);
      return pixels * 3 / 2;
    default:
      break;
  }
  if (!isJpeg(pixelFormat_)) return 0;

  // The encoder is built once and rebuilt only when the frame size changes, as after
  // switchSizeAfterFrames.
  if (!jpegEncoder_ || jpegEncoder_->width != width || jpegEncoder_->height != height) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    jpegEncoder_.reset(avcodec_alloc_context3(codec));
    jpegEncoder_->width = width;
    jpegEncoder_->height = height;
    jpegEncoder_->pix_fmt = AV_PIX_FMT_YUVJ420P;
    jpegEncoder_->color_range = AVCOL_RANGE_JPEG;
    jpegEncoder_->time_base = {1, 30};
    // QSCALE with global_quality 3 * FF_QP2LAMBDA asks for a fixed quantizer of 3 per frame
    // instead of a bitrate.
    jpegEncoder_->flags |= AV_CODEC_FLAG_QSCALE;
    jpegEncoder_->global_quality = FF_QP2LAMBDA * 3;
    if (avcodec_open2(jpegEncoder_.get(), codec, nullptr) < 0) {
      // Dropping the encoder makes the next frame try again; this frame carries 0 bytes.
      jpegEncoder_.reset();
      return 0;
    }
    jpegInput_.reset(av_frame_alloc());
    jpegInput_->format = AV_PIX_FMT_YUVJ420P;
    jpegInput_->width = width;
    jpegInput_->height = height;
    av_frame_get_buffer(jpegInput_.get(), 0);
    jpegOutput_.reset(av_packet_alloc());
    // JPEG stores full-range YUV; the pattern is drawn in limited range.
    toFullRange_.reset(sws_getContext(width, height, AV_PIX_FMT_YUV420P, width, height, AV_PIX_FMT_YUV420P,
                                      SWS_POINT, nullptr, nullptr, nullptr));
    const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
    // Source range flag 0 (limited) to destination 1 (full), brightness 0, contrast and saturation
    // 1 << 16, which is 1.0 in 16.16 fixed point.
    sws_setColorspaceDetails(toFullRange_.get(), coefficients, 0, coefficients, 1, 0, 1 << 16, 1 << 16);
  }
  // The encoder may still hold the previous frame's buffers; this copies them first if so, before
  // they are overwritten.
  av_frame_make_writable(jpegInput_.get());
  const uint8_t* planes[4] = {y, u, v, nullptr};
  const int strides[4] = {ys, us, vs, 0};
  sws_scale(toFullRange_.get(), planes, strides, 0, height, jpegInput_->data, jpegInput_->linesize);
  jpegInput_->pts = sequence_;
  // One send and one receive yield this frame's JPEG; any failure gives an empty frame.
  if (avcodec_send_frame(jpegEncoder_.get(), jpegInput_.get()) < 0) return 0;
  if (avcodec_receive_packet(jpegEncoder_.get(), jpegOutput_.get()) < 0) return 0;
  // Output larger than the buffer is cut to its capacity.
  const size_t size = std::min(static_cast<size_t>(jpegOutput_->size), capacity);
  std::memcpy(out, jpegOutput_->data, size);
  // Releases the packet's data so the same packet serves the next frame.
  av_packet_unref(jpegOutput_.get());
  return size;
}

}  // namespace vorlet
