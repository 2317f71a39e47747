#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "commands/IdleWatchdog.hpp"
#include "base/ThreadSafety.hpp"

namespace vorlet {

// An idle clock that the test moves: the wall clock stands still until
// advance(), and each tick passes only when tick() lets it.
class ManualIdleClock : public IdleClock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  explicit ManualIdleClock(TimePoint start) : now_(start) {}

  TimePoint now() override;
  bool waitTick() override;

  void advance(std::chrono::milliseconds by);
  // Lets one tick pass and waits until the timer has made its check (it
  // waits for the next tick again, or has ended the process). False when
  // that took longer than the limit.
  bool tick(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // To be passed on as the "end the process" action.
  void endProcess(int code);
  std::optional<int> endCode() const;
  // Makes the timer stop at its current or next wait.
  void close();

 private:
  mutable Mutex mutex_;
  std::condition_variable changed_;
  TimePoint now_ GUARDED_BY(mutex_);
  int waits_ GUARDED_BY(mutex_) = 0;     // waits the timer has begun
  int released_ GUARDED_BY(mutex_) = 0;  // ticks let through
  bool closed_ GUARDED_BY(mutex_) = false;
  std::optional<int> endCode_ GUARDED_BY(mutex_);
};

}  // namespace vorlet
