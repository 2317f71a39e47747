#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/CaptureStream.hpp"
#include "base/ThreadSafety.hpp"

namespace vorlet {

class PipeWireVideoStream;
class ScreenCastAccess;
class ScreenCastSession;
struct WaylandOutput;

// A capture stream of a display, or of an area of it (a crop of the
// display's picture), through the desktop's ScreenCast portal and PipeWire.
// The compositor sends a picture only when the screen changed; the capture
// thread ticks on its own fixed grid of minimumFrameInterval all the same:
// a tick that finds a new picture delivers it as a complete frame stamped
// with the tick, any other tick an idle frame, so a still screen still
// makes a movie of its full length. A full output queue (queueDepth frames
// waiting) skips the tick; ticks missed or skipped are told to the next
// frame delivered. A picture of another size than the display's (a changed
// mode, a scale) is scaled into the stream's size, the area keeping its
// place in proportion.
class WaylandCaptureStream : public CaptureStream {
 public:
  WaylandCaptureStream(std::shared_ptr<ScreenCastAccess> access, ContentFilter filter, StreamConfiguration config,
                       std::shared_ptr<StreamDelegate> delegate);
  ~WaylandCaptureStream() override;

  void addStreamOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                       std::shared_ptr<SerialQueue> queue) override;
  // May show the desktop's dialog where no grant is known.
  void startCapture() override;
  void stopCapture() override;
  void captureFrameNow() override;

 private:
  struct Output {
    std::shared_ptr<StreamOutput> output;
    std::shared_ptr<SerialQueue> queue;
    std::shared_ptr<std::atomic<int>> waiting = std::make_shared<std::atomic<int>>(0);
  };
  struct Source;

  void runVideo(std::shared_ptr<Source> source, Output output);
  bool deliver(const Output& output, const SampleBuffer& buffer);
  void stopWithError(const std::string& description) EXCLUDES(stopMutex_);
  void joinThreads() REQUIRES(lifecycleMutex_) EXCLUDES(stopMutex_);

  const std::shared_ptr<ScreenCastAccess> access_;
  const ContentFilter filter_;
  const StreamConfiguration config_;
  const std::shared_ptr<StreamDelegate> delegate_;

  Mutex outputsMutex_;
  std::optional<Output> screenOutput_ GUARDED_BY(outputsMutex_);

  Mutex lifecycleMutex_;  // serialises start and stop
  bool capturing_ GUARDED_BY(lifecycleMutex_) = false;
  std::thread videoThread_ GUARDED_BY(lifecycleMutex_);

  Mutex stopMutex_;  // held for the wake-up
  std::condition_variable stopWake_;
  bool stopRequested_ GUARDED_BY(stopMutex_) = false;
  bool frameRequested_ GUARDED_BY(stopMutex_) = false;
  std::atomic<bool> errorReported_{false};
};

}  // namespace vorlet
