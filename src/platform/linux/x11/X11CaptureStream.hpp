#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/CaptureStream.hpp"
#include "base/ThreadSafety.hpp"

namespace vorlet {

class X11FrameGrabber;

// A capture stream over X11, of the picture only. The
// capture thread ticks on a fixed grid of minimumFrameInterval: when XDamage
// saw a change in the captured content it grabs and delivers a complete
// frame stamped with the moment its pixels were read, otherwise (or when the
// picture read equals the last one delivered) an idle frame that carries
// only timing. A full output queue (queueDepth frames waiting) skips the
// tick, keeping the change pending; ticks missed or without a grab are told
// to the next frame delivered.
class X11CaptureStream : public CaptureStream {
 public:
  X11CaptureStream(std::optional<std::string> displayName, ContentFilter filter, StreamConfiguration config,
                   std::shared_ptr<StreamDelegate> delegate);
  ~X11CaptureStream() override;

  void addStreamOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                       std::shared_ptr<SerialQueue> queue) override;
  void startCapture() override;
  void stopCapture() override;
  void captureFrameNow() override;

  // Frames grabbed from the server so far (tests and benchmarks).
  uint64_t grabCount() const { return grabCount_.load(); }

 private:
  struct Output {
    std::shared_ptr<StreamOutput> output;
    std::shared_ptr<SerialQueue> queue;
    std::shared_ptr<std::atomic<int>> waiting = std::make_shared<std::atomic<int>>(0);
  };

  void runVideo(std::unique_ptr<X11FrameGrabber> grabber, Output output);
  bool deliver(const Output& output, const SampleBuffer& buffer, StreamOutputType type);
  void stopWithError(const std::string& description) EXCLUDES(stopMutex_);
  void joinThreads() REQUIRES(lifecycleMutex_) EXCLUDES(stopMutex_);

  const std::optional<std::string> displayName_;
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
  std::atomic<uint64_t> grabCount_{0};
};

}  // namespace vorlet
