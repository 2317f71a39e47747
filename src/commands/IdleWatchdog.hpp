#pragma once
#include <chrono>
#include <functional>
#include <memory>

#include "base/ThreadSafety.hpp"

namespace vorlet {

// The wall clock and the wait between two idle checks; tests replace both.
class IdleClock {
 public:
  virtual ~IdleClock() = default;
  virtual std::chrono::system_clock::time_point now() = 0;
  // Waits one tick (60 s). False stops the timer; the system clock never
  // stops it.
  virtual bool waitTick() = 0;

  static std::shared_ptr<IdleClock> system();
};

// Interactive mode's idle timer: ends the process once more than five
// minutes have passed since the last activity while nothing records,
// checked at each tick.
class IdleWatchdog {
 public:
  // The idle count starts now. `endProcess` gets exit code 0.
  IdleWatchdog(std::shared_ptr<IdleClock> clock, std::function<void(int)> endProcess);
  IdleWatchdog(const IdleWatchdog&) = delete;
  IdleWatchdog& operator=(const IdleWatchdog&) = delete;

  // Restarts the idle count.
  void noteActivity();
  void recordingStarted();
  // Clears the recording and restarts the idle count in one step: a check
  // never sees the recording gone with the count from before it.
  void recordingEnded();
  bool isRecording() const;

  // Starts ticking on a detached task; call once. The task keeps what it
  // needs alive by itself, so the watchdog may go away before it.
  void start();

  static constexpr double kIdleLimitSeconds = 300.0;

 private:
  struct State {
    std::shared_ptr<IdleClock> clock;
    std::function<void(int)> endProcess;
    // One lock for both: the check reads them as one pair.
    mutable Mutex mutex;
    std::chrono::system_clock::time_point lastActivity GUARDED_BY(mutex);
    bool isRecording GUARDED_BY(mutex) = false;
    bool isIdle() const EXCLUDES(mutex);
  };
  std::shared_ptr<State> state_;
};

}  // namespace vorlet
