#include "platform/linux/wayland/WaylandCaptureStream.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "base/Tasks.hpp"
#include "platform/linux/ffmpeg/YuvFrameConverter.hpp"
#include "platform/linux/wayland/PipeWireVideoStream.hpp"
#include "platform/linux/wayland/ScreenCastAccess.hpp"
#include "platform/linux/wayland/WaylandOutputs.hpp"
#include "platform/CaptureTickSchedule.hpp"

namespace vorlet {

namespace {

constexpr auto kFirstPictureLimit = std::chrono::seconds(5);
// A picture older than this is stamped as this old: the compositor's time
// is not trusted that far.
constexpr int64_t kLongestLagNs = 500'000'000;
// Between two frames whose lag grew: they stay apart by at least this.
constexpr int64_t kLeastFrameSpacingNs = 1'000'000;

int64_t intervalNs(const MediaTime& interval) {
  if (interval.isValid() && interval.value > 0) return interval.convertScale(1'000'000'000).value;
  return 1'000'000'000 / 60;
}

// Whether two I420 frames of the same size hold the same picture: a
// compositor may send a frame again that shows nothing new.
bool samePicture(const VideoFrame& a, const VideoFrame& b) {
  if (a.format != PixelFormat::I420 || b.format != PixelFormat::I420) return false;
  if (a.width != b.width || a.height != b.height) return false;
  for (int plane = 0; plane < 3; ++plane) {
    const int rowBytes = plane == 0 ? a.width : (a.width + 1) / 2;
    const int rows = plane == 0 ? a.height : (a.height + 1) / 2;
    for (int row = 0; row < rows; ++row) {
      if (std::memcmp(a.planes[plane] + static_cast<size_t>(row) * a.strides[plane],
                      b.planes[plane] + static_cast<size_t>(row) * b.strides[plane], static_cast<size_t>(rowBytes)) != 0) {
        return false;
      }
    }
  }
  return true;
}

std::string windowsForbidden(const std::string& what) {
  return what + " is not available on Wayland: the compositor shows no program the windows of others";
}

}  // namespace

// What the capture thread reads: the portal session and its PipeWire stream.
struct WaylandCaptureStream::Source {
  std::shared_ptr<ScreenCastSession> session;
  std::unique_ptr<PipeWireVideoStream> video;
  double displayWidth = 0, displayHeight = 0;  // points
};

WaylandCaptureStream::WaylandCaptureStream(std::shared_ptr<ScreenCastAccess> access, ContentFilter filter,
                                           StreamConfiguration config, std::shared_ptr<StreamDelegate> delegate)
    : access_(std::move(access)), filter_(std::move(filter)), config_(std::move(config)), delegate_(std::move(delegate)) {}

WaylandCaptureStream::~WaylandCaptureStream() {
  MutexLock lock(lifecycleMutex_);
  joinThreads();
}

void WaylandCaptureStream::addStreamOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                                           std::shared_ptr<SerialQueue> queue) {
  if (!output || !queue) throw std::runtime_error("A stream output needs a handler and a queue");
  // The system audio is a sound source of its own (CaptureDevices::systemAudioDevice()).
  if (type != StreamOutputType::screen) throw std::runtime_error("The screen stream carries no sound");
  MutexLock lock(outputsMutex_);
  if (screenOutput_) throw std::runtime_error("The stream already has an output of this type");
  screenOutput_ = Output{std::move(output), std::move(queue)};
}

void WaylandCaptureStream::startCapture() {
  MutexLock lock(lifecycleMutex_);
  if (capturing_) throw std::runtime_error("The stream is already capturing");
  joinThreads();  // a stream that stopped by itself leaves its threads to join
  if (config_.width <= 0 || config_.height <= 0 || config_.width > 16384 || config_.height > 16384) {
    throw std::runtime_error("Invalid stream size " + std::to_string(config_.width) + "x" +
                             std::to_string(config_.height));
  }
  if (std::holds_alternative<ContentFilter::Window>(filter_.content)) {
    throw std::runtime_error(windowsForbidden("Window recording"));
  }
  const auto& target = std::get<ContentFilter::Display>(filter_.content);
  if (!target.excludingWindows.empty()) throw std::runtime_error(windowsForbidden("Leaving windows out of a recording"));

  std::optional<WaylandOutput> display;
  for (const auto& output : readWaylandOutputs()) {
    if (output.id == target.display.displayID) display = output;
  }
  if (!display) throw std::runtime_error("Display not found: " + std::to_string(target.display.displayID));
  if (config_.sourceRect) {
    const PixelRect inside = areaInFrame(*config_.sourceRect, display->width, display->height, display->width,
                                         display->height);
    if (inside.width <= 0 || inside.height <= 0) throw std::runtime_error("The capture area lies outside the display");
  }

  auto source = std::make_shared<Source>();
  source->session = access_->open(*display);
  source->video = std::make_unique<PipeWireVideoStream>(source->session->openPipeWireRemote(),
                                                        source->session->stream().nodeId);
  if (!source->video->waitForFirstPicture(kFirstPictureLimit)) {
    throw std::runtime_error(source->video->lostReason().value_or("No picture came from the shared screen"));
  }
  // The portal's size of the stream is the display's in its logical space.
  const auto& stream = source->session->stream();
  source->displayWidth = stream.width.value_or(display->width);
  source->displayHeight = stream.height.value_or(display->height);

  std::optional<Output> screen;
  {
    MutexLock outputsLock(outputsMutex_);
    screen = screenOutput_;
  }
  {
    MutexLock stopLock(stopMutex_);
    stopRequested_ = false;
    frameRequested_ = false;
  }
  errorReported_ = false;
  videoThread_ = std::thread(&WaylandCaptureStream::runVideo, this, std::move(source), screen.value_or(Output{}));
  capturing_ = true;
}

void WaylandCaptureStream::stopCapture() {
  MutexLock lock(lifecycleMutex_);
  if (!capturing_) throw std::runtime_error("The stream is not capturing");
  joinThreads();
  capturing_ = false;
}

void WaylandCaptureStream::captureFrameNow() {
  {
    MutexLock stopLock(stopMutex_);
    frameRequested_ = true;
  }
  stopWake_.notify_all();
}

void WaylandCaptureStream::joinThreads() {
  {
    MutexLock stopLock(stopMutex_);
    stopRequested_ = true;
  }
  stopWake_.notify_all();
  if (videoThread_.joinable()) videoThread_.join();
}

bool WaylandCaptureStream::deliver(const Output& output, const SampleBuffer& buffer) {
  if (!output.output) return false;
  if (output.waiting->load() >= std::max(1, config_.queueDepth)) return false;
  ++*output.waiting;
  output.queue->async([handler = output.output, waiting = output.waiting, buffer] {
    handler->streamDidOutputSampleBuffer(buffer, StreamOutputType::screen);
    --*waiting;
  });
  return true;
}

void WaylandCaptureStream::stopWithError(const std::string& description) {
  {
    MutexLock stopLock(stopMutex_);
    stopRequested_ = true;
  }
  stopWake_.notify_all();
  if (!errorReported_.exchange(true) && delegate_) delegate_->streamDidStopWithError(description);
}

void WaylandCaptureStream::runVideo(std::shared_ptr<Source> source, Output output) {
  nameCurrentThread("screen-capture");
  const int64_t interval = intervalNs(config_.minimumFrameInterval);
  const int width = static_cast<int>(config_.width);
  const int height = static_cast<int>(config_.height);
  const Rect area = config_.sourceRect.value_or(Rect{0, 0, source->displayWidth, source->displayHeight});
  YuvFrameConverter converter(width, height);
  FormatDescription format;
  format.width = width;
  format.height = height;
  CaptureTickSchedule schedule(monotonicNanoseconds(), interval);
  BgrxPicture picture;               // the newest picture taken from PipeWire
  BgrxPicture framed;                // an area that reaches past the display
  bool changePending = false;        // a picture came that was not delivered yet
  bool freshPending = false;         // a picture was asked for, changed or not
  std::shared_ptr<const VideoFrame> lastPicture;  // the last one delivered
  // How long before its tick the picture delivered last was shown: every
  // frame is stamped that much earlier, so the movie's pictures keep the
  // compositor's times (and so their place against the sound), while idle
  // frames keep the grid's spacing. Times only go forward.
  int64_t lag = 0;
  int64_t lastPts = std::numeric_limits<int64_t>::min();
  uint32_t queueDrops = 0;
  uint32_t missedTicks = 0;
  while (true) {
    bool requested = false;
    {
      MutexLock lock(stopMutex_);
      const auto wait = std::chrono::nanoseconds(std::max<int64_t>(0, schedule.next() - monotonicNanoseconds()));
      const auto deadline = std::chrono::steady_clock::now() + wait;
      while (!stopRequested_ && !frameRequested_ && lock.waitUntil(stopWake_, deadline) != std::cv_status::timeout) {
      }
      if (stopRequested_) break;
      requested = std::exchange(frameRequested_, false);
    }
    const int64_t tick = monotonicNanoseconds();
    if (requested) {
      schedule.restartAt(tick);  // the asked-for picture is the first tick of a new grid
      freshPending = true;
    } else {
      missedTicks += schedule.serve(tick);
    }

    if (auto reason = source->video->lostReason()) {
      stopWithError(*reason);
      break;
    }
    if (source->session->closed()) {
      stopWithError("The desktop stopped sharing the screen");
      break;
    }
    if (output.output && output.waiting->load() >= std::max(1, config_.queueDepth)) {
      ++queueDrops;
      continue;
    }
    changePending = source->video->takeNewest(picture) || changePending;
    if (!output.output) continue;

    SampleBuffer buffer;
    buffer.duration = MediaTime::fromNanoseconds(interval);
    buffer.formatDescription = format;
    FrameStatus status = FrameStatus::idle;
    int64_t frameLag = lag;
    if ((changePending || freshPending) && picture.width > 0) {
      // A picture asked for (the first of a recording) is the screen now; a
      // new one was shown when the compositor says.
      const int64_t pictureLag =
          (freshPending || picture.shownAtNs <= 0) ? 0 : std::clamp<int64_t>(tick - picture.shownAtNs, 0, kLongestLagNs);
      changePending = false;
      freshPending = false;
      const PixelRect crop = areaInFrame(area, source->displayWidth, source->displayHeight, picture.width, picture.height);
      const PixelRect whole = scaledArea(area, source->displayWidth, source->displayHeight, picture.width, picture.height);
      std::shared_ptr<VideoFrame> frame;
      if (crop.width <= 0 || crop.height <= 0) {
        // Nothing of the area is in this picture.
      } else if (crop.x == whole.x && crop.y == whole.y && crop.width == whole.width && crop.height == whole.height) {
        frame = converter.convert(picture.pixels.data() + static_cast<size_t>(crop.y) * picture.stride() +
                                      static_cast<size_t>(crop.x) * 4,
                                  picture.stride(), crop.width, crop.height);
      } else if (framed.assignFramed(picture, whole)) {
        // As on X11: the frame keeps the area's size, black off the display.
        frame = converter.convert(framed.pixels.data(), framed.stride(), framed.width, framed.height);
      }
      if (frame && (!lastPicture || !samePicture(*frame, *lastPicture))) {
        buffer.video = std::move(frame);
        status = FrameStatus::complete;
        frameLag = pictureLag;
      } else if (!frame) {
        ++missedTicks;
      }
    }
    const int64_t pts = lastPts == std::numeric_limits<int64_t>::min()
                            ? tick - frameLag
                            : std::max(tick - frameLag, lastPts + kLeastFrameSpacingNs);
    buffer.presentationTimeStamp = MediaTime::fromNanoseconds(pts);
    buffer.frameStatus = status;
    buffer.droppedBefore = queueDrops;
    buffer.missedTicksBefore = missedTicks;
    if (deliver(output, buffer)) {
      queueDrops = 0;
      missedTicks = 0;
      lastPts = pts;
      if (buffer.video) {
        lastPicture = buffer.video;
        lag = frameLag;
      }
    } else {
      ++queueDrops;
      if (buffer.video) changePending = true;  // not delivered: offer it again
    }
  }
}

}  // namespace vorlet
