/*
 * Runs one V4L2 capture from setup to shutdown. The constructor negotiates format, size and rate,
 * maps and queues the driver's buffers, then turns streaming on, and undoes all of it if any step
 * throws. start launches a thread that polls the device and an eventfd. On each frame the thread
 * dequeues a buffer, decodes it, hands the buffer back to the driver and passes a timestamped
 * SampleBuffer to the sink. stop signals the eventfd and joins. The counters and ended_ are
 * atomics because other threads read them while the capture thread writes them.
 */
#include "platform/linux/v4l2/V4L2CaptureSource.hpp"

#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "io/StderrLine.hpp"
#include "platform/MediaTime.hpp"
#include "base/Tasks.hpp"

namespace vorlet {

namespace {

// Enough for the driver to fill while one frame is converted.
constexpr uint32_t kBufferCount = 4;
// About two seconds of frames at 30 fps: failures in a row past this end the
// capture rather than leaving a frozen picture.
constexpr int kFailuresInARowLimit = 60;

std::string systemError(int error) { return std::strerror(error); }

// Seconds are widened to 64 bits before multiplying, so a large tv_sec cannot overflow. Example:
// 12 s and 500000 µs give 12,500,000,000 ns.
int64_t bufferTimeNs(const v4l2_buffer& buffer) {
  return static_cast<int64_t>(buffer.timestamp.tv_sec) * 1'000'000'000 +
         static_cast<int64_t>(buffer.timestamp.tv_usec) * 1'000;
}

}  // namespace

V4L2CaptureSource::V4L2CaptureSource(std::unique_ptr<V4L2Device> device, const std::string& name,
                                     const VideoCaptureRequest& request)
    : device_(std::move(device)), name_(name) {
  // The eventfd is created before anything that can throw, so the catch below always has a
  // descriptor to close. It is non-blocking so the drain read in start returns at once when
  // nothing is pending.
  stopEvent_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopEvent_ < 0) throw CaptureDeviceError("Cannot open " + name_ + ": " + systemError(errno));
  // mapBuffers can throw after mapping some buffers. releaseBuffers unmaps whatever reached
  // buffers_ and stops streaming only if it started.
  try {
    negotiate(request);
    mapBuffers();
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (device_->control(VIDIOC_STREAMON, &type) < 0) {
      throw CaptureDeviceError("Cannot start " + name_ + ": " + systemError(errno));
    }
    // This is set only after STREAMON succeeds, so releaseBuffers issues STREAMOFF only for a
    // stream that is really on.
    streaming_ = true;
  } catch (...) {
    // The destructor does not run when the constructor throws.
    releaseBuffers();
    ::close(stopEvent_);
    throw;
  }
}

// The thread is stopped and joined before any buffer is unmapped, because the thread reads the
// mapped memory.
V4L2CaptureSource::~V4L2CaptureSource() {
  stop();
  releaseBuffers();
  ::close(stopEvent_);
}

void V4L2CaptureSource::negotiate(const VideoCaptureRequest& request) {
  v4l2_capability capability{};
  if (device_->control(VIDIOC_QUERYCAP, &capability) < 0) {
    throw CaptureDeviceError("Cannot open " + name_ + ": " + systemError(errno));
  }
  // When V4L2_CAP_DEVICE_CAPS is set, device_caps describes this node alone, while capabilities
  // covers the whole device.
  const uint32_t caps =
      (capability.capabilities & V4L2_CAP_DEVICE_CAPS) ? capability.device_caps : capability.capabilities;
  if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) {
    throw CaptureDeviceError("Cannot open " + name_ + ": not a streaming video capture device");
  }

  // 0 stands for "no size asked". listV4L2Offers adds an asked size from a stepwise range only if
  // it lies within that range.
  const V4L2Offers offers = listV4L2Offers(*device_, request.width.value_or(0), request.height.value_or(0));
  auto choice = chooseV4L2Format(offers.formats, V4L2FormatRequest{request.width, request.height,
                                                                   offers.currentWidth, offers.currentHeight});
  if (!choice) throw CaptureDeviceError("Cannot open " + name_ + ": it offers no picture format this build decodes");

  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  format.fmt.pix.pixelformat = choice->pixelFormat;
  format.fmt.pix.width = static_cast<uint32_t>(choice->width);
  format.fmt.pix.height = static_cast<uint32_t>(choice->height);
  format.fmt.pix.field = V4L2_FIELD_NONE;
  // If S_FMT fails, G_FMT reads what the device is set to. The S_FMT errno is kept because the
  // G_FMT call would overwrite it.
  if (device_->control(VIDIOC_S_FMT, &format) < 0) {
    // A device that refuses what it offered may still stream what it is set to.
    const int error = errno;
    format = {};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (device_->control(VIDIOC_G_FMT, &format) < 0) {
      throw CaptureDeviceError("Cannot set the picture format of " + name_ + ": " + systemError(error));
    }
  }
  // The driver may have adjusted the request: go by what it says it sends.
  format_.pixelFormat = format.fmt.pix.pixelformat;
  format_.width = static_cast<int>(format.fmt.pix.width);
  format_.height = static_cast<int>(format.fmt.pix.height);
  bytesPerLine_ = static_cast<int>(format.fmt.pix.bytesperline);
  // This is checked again because the driver may have settled on a different pixel format than the
  // one chosen.
  if (!v4l2FormatPreference(format_.pixelFormat)) {
    throw CaptureDeviceError("Cannot open " + name_ + ": it sends " + v4l2FormatName(format_.pixelFormat) +
                             ", which this build does not decode");
  }
  decoder_ = std::make_unique<V4L2FrameDecoder>(format_.pixelFormat, format_.width, format_.height, bytesPerLine_);

  v4l2_streamparm rate{};
  rate.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // A 0/0 interval means the device's rate is left as it is. A failing S_PARM is ignored.
  if (choice->interval.numerator && choice->interval.denominator) {
    rate.parm.capture.timeperframe = {choice->interval.numerator, choice->interval.denominator};
    // A device without rate control keeps its own rate; so does the recording.
    device_->control(VIDIOC_S_PARM, &rate);
  }
  // The rate is read back whether or not it was set. If G_PARM fails or gives a zero denominator,
  // format_.interval stays 0/0 and run attaches no duration.
  rate = {};
  rate.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (device_->control(VIDIOC_G_PARM, &rate) == 0 && rate.parm.capture.timeperframe.denominator) {
    format_.interval = {rate.parm.capture.timeperframe.numerator, rate.parm.capture.timeperframe.denominator};
  }
}

void V4L2CaptureSource::mapBuffers() {
  v4l2_requestbuffers request{};
  request.count = kBufferCount;
  request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  request.memory = V4L2_MEMORY_MMAP;
  if (device_->control(VIDIOC_REQBUFS, &request) < 0) {
    throw CaptureDeviceError("Cannot get capture buffers from " + name_ + ": " + systemError(errno));
  }
  // The driver rewrites count with what it actually allocated, which may differ from kBufferCount.
  // With fewer than 2 it could not fill one buffer while another is being converted.
  if (request.count < 2) throw CaptureDeviceError("Cannot get capture buffers from " + name_ + ": too few");
  for (uint32_t i = 0; i < request.count; ++i) {
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    buffer.index = i;
    if (device_->control(VIDIOC_QUERYBUF, &buffer) < 0) {
      throw CaptureDeviceError("Cannot get capture buffers from " + name_ + ": " + systemError(errno));
    }
    void* address = device_->map(buffer.length, buffer.m.offset);
    if (address == MAP_FAILED) {
      throw CaptureDeviceError("Cannot map capture buffers of " + name_ + ": " + systemError(errno));
    }
    // The buffer is recorded before it is queued, so a failing QBUF still leaves the mapping for
    // releaseBuffers to undo.
    buffers_.push_back({address, buffer.length});
    if (device_->control(VIDIOC_QBUF, &buffer) < 0) {
      throw CaptureDeviceError("Cannot queue capture buffers of " + name_ + ": " + systemError(errno));
    }
  }
}

void V4L2CaptureSource::releaseBuffers() {
  if (streaming_) {
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    device_->control(VIDIOC_STREAMOFF, &type);
    streaming_ = false;
  }
  for (const MappedBuffer& b : buffers_) device_->unmap(b.address, b.length);
  // REQBUFS with a count of 0 frees the driver's buffers. It is sent only after every mapping is
  // gone, and only if any were made.
  if (!buffers_.empty()) {
    v4l2_requestbuffers none{};
    none.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    none.memory = V4L2_MEMORY_MMAP;
    device_->control(VIDIOC_REQBUFS, &none);
  }
  buffers_.clear();
}

void V4L2CaptureSource::start(std::function<void(const SampleBuffer&)> sink) {
  // A second start while running does nothing. A capture that ended on its own cannot be
  // restarted.
  if (thread_.joinable() || ended_) return;
  uint64_t pending = 0;
  // A stop that was never drained leaves the eventfd readable and would end the new thread at
  // once. On an empty counter the read fails with EAGAIN, and that is ignored.
  [[maybe_unused]] ssize_t drained = ::read(stopEvent_, &pending, sizeof pending);  // a stop of an earlier run
  // The sink is moved into the lambda, which outlives this call. run receives a reference to that
  // copy.
  thread_ = std::thread([this, sink = std::move(sink)] { run(sink); });
}

void V4L2CaptureSource::stop() {
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  // Writing 1 makes the eventfd readable, which wakes the thread's poll. join then waits for run
  // to return.
  [[maybe_unused]] ssize_t written = ::write(stopEvent_, &one, sizeof one);
  thread_.join();
  const int64_t skipped = skipped_;
  // After end() the count was already printed as part of its line, so it is not printed a second
  // time.
  if (skipped > 0 && !ended_) {
    writeStderrLine(name_ + ": " + std::to_string(skipped) + " damaged frame(s) skipped");
  }
}

void V4L2CaptureSource::end(const std::string& reason) {
  // Setting ended_ stops any later start. The thread still returns normally, so stop() can join
  // it.
  ended_ = true;
  std::string line = "Video capture from " + name_ + " ended: " + reason;
  if (const int64_t skipped = skipped_) line += " (" + std::to_string(skipped) + " damaged frame(s) skipped)";
  writeStderrLine(line);
}

void V4L2CaptureSource::run(const std::function<void(const SampleBuffer&)>& sink) {
  nameCurrentThread("v4l2-capture");
  // Example: an interval of 1/30 gives 1,000,000,000 / 30 = 33,333,333 ns, and 1001/30000 gives
  // 33,366,666 ns.
  const int64_t intervalNs = format_.interval.denominator
                                 ? static_cast<int64_t>(format_.interval.numerator) * 1'000'000'000 /
                                       format_.interval.denominator
                                 : 0;
  // With a timeout of -1, poll sleeps until a frame is ready or a stop is signalled, with no
  // periodic wake-ups.
  pollfd waits[2] = {{device_->pollDescriptor(), POLLIN, 0}, {stopEvent_, POLLIN, 0}};
  int failuresInARow = 0;
  std::string lastFailure;
  auto failed = [&](std::string reason) {
    lastFailure = std::move(reason);
    return ++failuresInARow >= kFailuresInARowLimit;
  };

  for (;;) {
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return end(systemError(errno));
    }
    // The stop event is checked first, so a stop wins even when a frame is also ready.
    if (waits[1].revents) return;
    if (!waits[0].revents) continue;

    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    // The descriptor is non-blocking, so DQBUF returns EAGAIN instead of waiting when no filled
    // buffer is ready.
    if (device_->control(VIDIOC_DQBUF, &buffer) < 0) {
      const int error = errno;
      if (error == ENODEV) return end("the device was disconnected");
      // Readable with nothing to take is the normal race; an error state
      // that keeps waking us is counted, so it cannot spin for ever.
      if (error == EAGAIN && !(waits[0].revents & (POLLERR | POLLHUP | POLLNVAL))) continue;
      if (failed(systemError(error))) {
        return end(lastFailure + " (" + std::to_string(failuresInARow) + " failures in a row)");
      }
      continue;
    }

    std::shared_ptr<VideoFrame> frame;
    // An out-of-range index or a buffer the driver flagged as erroneous leaves frame empty. It is
    // then counted below as skipped.
    if (buffer.index < buffers_.size() && !(buffer.flags & V4L2_BUF_FLAG_ERROR)) {
      const MappedBuffer& mapped = buffers_[buffer.index];
      // bytesused is clamped to the mapped length, so the decoder never reads past the mapping.
      const size_t used = std::min<size_t>(buffer.bytesused, mapped.length);
      frame = decoder_->decode(static_cast<const uint8_t*>(mapped.address), used);
    }
    // The timestamp is taken before the buffer struct goes back to the driver with QBUF.
    const int64_t driverNs = bufferTimeNs(buffer);
    const bool known = buffer.index < buffers_.size();
    // Every buffer is requeued, damaged frames included, so the driver does not run out. This
    // happens only after decode has finished reading the mapped memory.
    if (known && device_->control(VIDIOC_QBUF, &buffer) < 0) {
      if (errno == ENODEV) return end("the device was disconnected");
      if (failed(systemError(errno))) return end(lastFailure + " (" + std::to_string(failuresInARow) + " failures in a row)");
    }

    // Damaged frames and ioctl errors add to the same run of failures. Only a delivered frame
    // resets that run to zero.
    if (!frame) {
      ++skipped_;
      if (failed("frames keep arriving short or damaged")) {
        return end(lastFailure + " (" + std::to_string(failuresInARow) + " in a row)");
      }
      continue;
    }
    failuresInARow = 0;

    // The driver's buffer time is on the monotonic clock; a driver that
    // stamps otherwise gets the arrival time.
    const int64_t nowNs = monotonicNanoseconds();
    // Example: a driver stamp of 5 s against a monotonic time of 20 s is 15 s apart, beyond the 10
    // s bound, so the arrival time is used instead.
    const int64_t ptsNs = std::llabs(driverNs - nowNs) < 10'000'000'000LL ? driverNs : nowNs;
    SampleBuffer sample;
    sample.presentationTimeStamp = MediaTime::fromNanoseconds(ptsNs);
    if (intervalNs > 0) sample.duration = MediaTime::fromNanoseconds(intervalNs);
    FormatDescription description;
    description.mediaType = FormatDescription::MediaType::video;
    description.width = format_.width;
    description.height = format_.height;
    sample.formatDescription = description;
    sample.video = std::move(frame);
    ++delivered_;
    // The sink runs on the capture thread. Calling stop from inside it would make the thread join
    // itself.
    sink(sample);
  }
}

}  // namespace vorlet
