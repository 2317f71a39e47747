/*
 * Runs a picture capture on one worker thread. startCapture() checks the size, opens a grabber
 * suited to the content filter and starts runVideo(). That loop sleeps until the next tick of a
 * CaptureTickSchedule or a captureFrameNow() wake, asks the grabber for changes, and grabs,
 * converts to I420 and queues a frame only when something changed or a picture was asked for.
 * stopMutex_ and stopWake_ carry stop and frame requests into the loop, while lifecycleMutex_
 * keeps start, stop and destruction from overlapping. Buffers go through the output's serial
 * queue, and an atomic count of buffers still waiting caps how far the thread runs ahead.
 */
#include "platform/linux/x11/X11CaptureStream.hpp"

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "base/Tasks.hpp"
#include "platform/CaptureTickSchedule.hpp"
#include "platform/linux/x11/X11ComposedDisplayGrabber.hpp"
#include "platform/linux/x11/X11DisplayGrabber.hpp"
#include "platform/linux/x11/X11WindowGrabber.hpp"
#include "platform/linux/ffmpeg/YuvFrameConverter.hpp"

namespace vorlet {

namespace {

// Throws std::runtime_error when the content cannot be captured.
std::unique_ptr<X11FrameGrabber> openGrabber(const std::optional<std::string>& displayName,
                                             const ContentFilter& filter, const StreamConfiguration& config) {
  // A window filter gets a window grabber; a display filter gets the plain display grabber unless
  // it excludes windows, which needs composition.
  if (const auto* window = std::get_if<ContentFilter::Window>(&filter.content)) {
    return std::make_unique<X11WindowGrabber>(displayName, *window);
  }
  const auto& display = std::get<ContentFilter::Display>(filter.content);
  if (display.excludingWindows.empty()) return std::make_unique<X11DisplayGrabber>(displayName, display, config);
  return std::make_unique<X11ComposedDisplayGrabber>(displayName, display, config);
}

int64_t intervalNs(const MediaTime& interval) {
  // A missing, invalid or non-positive interval falls back to 1/60 s, which is 16,666,666 ns.
  if (interval.isValid() && interval.value > 0) return interval.convertScale(1'000'000'000).value;
  return 1'000'000'000 / 60;
}

// Whether two I420 frames of the same size hold the same picture. Damage
// cannot tell: drawing that lands between reading the damage and reading the
// pixels is reported again at the next tick, though the picture has it.
bool samePicture(const VideoFrame& a, const VideoFrame& b) {
  if (a.format != PixelFormat::I420 || b.format != PixelFormat::I420) return false;
  if (a.width != b.width || a.height != b.height) return false;
  for (int plane = 0; plane < 3; ++plane) {
    // Chroma planes are half size rounded up: a 1919x1079 frame has 960x540 chroma samples.
    const int rowBytes = plane == 0 ? a.width : (a.width + 1) / 2;
    const int rows = plane == 0 ? a.height : (a.height + 1) / 2;
    for (int row = 0; row < rows; ++row) {
      // Rows are compared one at a time because the strides may include padding past the visible
      // bytes.
      if (std::memcmp(a.planes[plane] + static_cast<size_t>(row) * a.strides[plane],
                      b.planes[plane] + static_cast<size_t>(row) * b.strides[plane], static_cast<size_t>(rowBytes)) != 0) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

X11CaptureStream::X11CaptureStream(std::optional<std::string> displayName, ContentFilter filter,
                                   StreamConfiguration config, std::shared_ptr<StreamDelegate> delegate)
    : displayName_(std::move(displayName)),
      filter_(std::move(filter)),
      config_(std::move(config)),
      delegate_(std::move(delegate)) {}

X11CaptureStream::~X11CaptureStream() {
  // Holding lifecycleMutex_ keeps a concurrent start or stop from racing the final join.
  MutexLock lock(lifecycleMutex_);
  joinThreads();
}

void X11CaptureStream::addStreamOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                                       std::shared_ptr<SerialQueue> queue) {
  if (!output || !queue) throw std::runtime_error("A stream output needs a handler and a queue");
  // The system audio is a sound source of its own (CaptureDevices::systemAudioDevice()).
  if (type != StreamOutputType::screen) throw std::runtime_error("The screen stream carries no sound");
  MutexLock lock(outputsMutex_);
  // Only one screen output is accepted; a second call throws even with a different handler.
  if (screenOutput_) throw std::runtime_error("The stream already has an output of this type");
  screenOutput_ = Output{std::move(output), std::move(queue)};
}

void X11CaptureStream::startCapture() {
  MutexLock lock(lifecycleMutex_);
  if (capturing_) throw std::runtime_error("The stream is already capturing");
  joinThreads();  // a stream that stopped by itself leaves its threads to join
  if (config_.width <= 0 || config_.height <= 0 || config_.width > 16384 || config_.height > 16384) {
    throw std::runtime_error("Invalid stream size " + std::to_string(config_.width) + "x" +
                             std::to_string(config_.height));
  }
  std::optional<Output> screen;
  {
    MutexLock outputsLock(outputsMutex_);
    // The output is copied under its lock, so outputs added after this point do not reach the
    // current run.
    screen = screenOutput_;
  }
  // The grabber is opened before the thread starts, so a missing display or extension throws from
  // startCapture() itself.
  auto grabber = openGrabber(displayName_, filter_, config_);
  {
    MutexLock stopLock(stopMutex_);
    stopRequested_ = false;
    frameRequested_ = false;
  }
  // Reset on each run, so each run can report one error.
  errorReported_ = false;
  // A stream without an output still runs the loop with an empty Output, which reads changes but
  // never grabs or delivers.
  videoThread_ = std::thread(&X11CaptureStream::runVideo, this, std::move(grabber), screen.value_or(Output{}));
  capturing_ = true;
}

void X11CaptureStream::stopCapture() {
  MutexLock lock(lifecycleMutex_);
  if (!capturing_) throw std::runtime_error("The stream is not capturing");
  // This also serves a thread that already stopped itself on an error, since capturing_ stays true
  // until here.
  joinThreads();
  capturing_ = false;
}

void X11CaptureStream::captureFrameNow() {
  {
    MutexLock stopLock(stopMutex_);
    // The flag is set under stopMutex_ before the notify, so a wake cannot slip in between the
    // loop's check and its wait.
    frameRequested_ = true;
  }
  stopWake_.notify_all();
}

void X11CaptureStream::joinThreads() {
  {
    MutexLock stopLock(stopMutex_);
    stopRequested_ = true;
  }
  stopWake_.notify_all();
  if (videoThread_.joinable()) videoThread_.join();
}

bool X11CaptureStream::deliver(const Output& output, const SampleBuffer& buffer, StreamOutputType type) {
  if (!output.output) return false;
  // At least one buffer may wait even when queueDepth is zero or negative; past the limit the
  // buffer is refused and the caller counts a drop.
  if (output.waiting->load() >= std::max(1, config_.queueDepth)) return false;
  // The counter rises before the task is queued and falls after the handler returns, so it counts
  // buffers queued or in the handler.
  ++*output.waiting;
  output.queue->async([handler = output.output, waiting = output.waiting, buffer, type] {
    handler->streamDidOutputSampleBuffer(buffer, type);
    --*waiting;
  });
  return true;
}

void X11CaptureStream::stopWithError(const std::string& description) {
  {
    MutexLock stopLock(stopMutex_);
    stopRequested_ = true;
  }
  stopWake_.notify_all();
  // exchange lets only the first error of a run reach the delegate.
  if (!errorReported_.exchange(true) && delegate_) delegate_->streamDidStopWithError(description);
}

void X11CaptureStream::runVideo(std::unique_ptr<X11FrameGrabber> grabber, Output output) {
  nameCurrentThread("screen-capture");
  const int64_t interval = intervalNs(config_.minimumFrameInterval);
  const int width = static_cast<int>(config_.width);
  const int height = static_cast<int>(config_.height);
  YuvFrameConverter converter(width, height);
  FormatDescription format;
  format.width = width;
  format.height = height;
  // The grid starts now, with one tick per interval.
  CaptureTickSchedule schedule(monotonicNanoseconds(), interval);
  bool changePending = false;
  bool freshPending = false;  // a picture was asked for, changed or not
  std::shared_ptr<const VideoFrame> lastPicture;  // the last one delivered
  // Told to the next frame delivered.
  uint32_t queueDrops = 0;
  uint32_t missedTicks = 0;
  while (true) {
    bool requested = false;
    {
      MutexLock lock(stopMutex_);
      // A tick already past gives a zero wait, so the loop runs at once.
      const auto wait = std::chrono::nanoseconds(std::max<int64_t>(0, schedule.next() - monotonicNanoseconds()));
      const auto deadline = std::chrono::steady_clock::now() + wait;
      // Spurious wake-ups loop back until a stop, a frame request or the deadline.
      while (!stopRequested_ && !frameRequested_ && lock.waitUntil(stopWake_, deadline) != std::cv_status::timeout) {
      }
      if (stopRequested_) break;
      // Consumed under the lock: several requests made before the thread wakes merge into one
      // fresh picture.
      requested = std::exchange(frameRequested_, false);
    }
    const int64_t tick = monotonicNanoseconds();
    if (requested) {
      // The asked-for picture is the first tick of a new grid.
      schedule.restartAt(tick);
      freshPending = true;
    } else {
      // What serve() returns is added to the missed-tick count told to the next frame delivered.
      missedTicks += schedule.serve(tick);
    }

    // A full queue leaves the damage unread, so the change is caught next tick.
    if (output.output && output.waiting->load() >= std::max(1, config_.queueDepth)) {
      ++queueDrops;
      continue;
    }
    // Changes accumulate, so a change seen while a grab failed stays pending.
    changePending = grabber->takeChanges() || changePending;
    if (auto reason = grabber->lostReason()) {
      stopWithError(*reason);
      break;
    }
    // Without an output, the damage is still read and cleared each tick, but nothing is grabbed.
    if (!output.output) continue;

    SampleBuffer buffer;
    int64_t stamp = tick;
    buffer.duration = MediaTime::fromNanoseconds(interval);
    buffer.formatDescription = format;
    // Idle by default: a tick with no change still sends a buffer that carries timing only.
    FrameStatus status = FrameStatus::idle;
    if (changePending || freshPending) {
      if (auto pixels = grabber->grab()) {
        // The pixels were read by now: the frame shows nothing newer.
        stamp = monotonicNanoseconds();
        ++grabCount_;
        if (auto frame =
                converter.convert(pixels->data, pixels->stride, pixels->width, pixels->height, pixels->fit)) {
          changePending = false;
          freshPending = false;
          // A picture equal to the last one delivered goes out as idle, yet the flags above are
          // cleared because the picture is current.
          if (!lastPicture || !samePicture(*frame, *lastPicture)) {
            buffer.video = std::move(frame);
            status = FrameStatus::complete;
          }
        }
      } else if (auto reason = grabber->lostReason()) {
        stopWithError(*reason);
        break;
      } else {
        ++missedTicks;  // the content could not be read this time
      }
    }
    // Idle buffers carry the tick time; complete ones carry the time after the pixels were read.
    buffer.presentationTimeStamp = MediaTime::fromNanoseconds(stamp);
    buffer.frameStatus = status;
    buffer.droppedBefore = queueDrops;
    buffer.missedTicksBefore = missedTicks;
    if (deliver(output, buffer, StreamOutputType::screen)) {
      // The counters reset only when a buffer was actually queued.
      queueDrops = 0;
      missedTicks = 0;
      // Only delivered pictures become what samePicture() compares against.
      if (buffer.video) lastPicture = buffer.video;
    } else {
      ++queueDrops;
      if (buffer.video) changePending = true;  // not delivered: read it again
    }
  }
}

}  // namespace vorlet
