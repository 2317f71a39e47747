#pragma once
#include <atomic>

namespace vorlet {

// Whether a movie writer's timeline has started; shared by every feeder of
// one writer. Set once, never cleared.
class RecordingSessionState {
 public:
  bool sessionStarted() const { return sessionStarted_.load(std::memory_order_acquire); }
  void markSessionStarted() { sessionStarted_.store(true, std::memory_order_release); }

 private:
  std::atomic<bool> sessionStarted_{false};
};

}  // namespace vorlet
