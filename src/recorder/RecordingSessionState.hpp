#pragma once
#include <atomic>
#include <optional>

#include "platform/MediaTime.hpp"
#include "base/ThreadSafety.hpp"

namespace vorlet {

// Whether a movie writer's timeline has started, and where; shared by every
// feeder of one writer. Set once, never cleared.
class RecordingSessionState {
 public:
  bool sessionStarted() const { return sessionStarted_.load(std::memory_order_acquire); }
  void markSessionStarted() { sessionStarted_.store(true, std::memory_order_release); }
  // Also keeps the source time the timeline starts at, which the audio
  // tracks line their first sound up with.
  void markSessionStarted(const MediaTime& at) EXCLUDES(startMutex_) {
    {
      MutexLock lock(startMutex_);
      startTime_ = at;
    }
    markSessionStarted();
  }
  std::optional<MediaTime> startTime() const EXCLUDES(startMutex_) {
    MutexLock lock(startMutex_);
    return startTime_;
  }

 private:
  std::atomic<bool> sessionStarted_{false};
  mutable Mutex startMutex_;
  std::optional<MediaTime> startTime_ GUARDED_BY(startMutex_);
};

}  // namespace vorlet
