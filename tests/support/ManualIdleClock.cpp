/*
 * Drives an IdleClock by hand. now() returns a stored time that only advance() moves. waitTick()
 * and tick() hand ticks over through two counters, waits_ and released_, under one mutex, and
 * changed_ wakes both sides. endProcess() and close() also wake every waiter.
 */
#include "ManualIdleClock.hpp"

namespace vorlet {

ManualIdleClock::TimePoint ManualIdleClock::now() {
  MutexLock lock(mutex_);
  return now_;
}

bool ManualIdleClock::waitTick() {
  MutexLock lock(mutex_);
  // The n-th wait returns once n ticks have been released; for example, the second waitTick()
  // blocks until released_ reaches 2, or until close().
  const int wait = ++waits_;
  changed_.notify_all();
  while (!closed_ && released_ < wait) lock.wait(changed_);
  return !closed_;
}

void ManualIdleClock::advance(std::chrono::milliseconds by) {
  MutexLock lock(mutex_);
  now_ += by;
}

bool ManualIdleClock::tick(std::chrono::milliseconds limit) {
  MutexLock lock(mutex_);
  const int tick = ++released_;
  changed_.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Tick n is counted as checked once the timer begins wait n + 1, so the loop waits for waits_ >
  // tick, an end code or close.
  while (waits_ <= tick && !endCode_ && !closed_) {
    // On timeout the condition is checked once more, so a check that finished right at the
    // deadline still counts as success.
    if (lock.waitUntil(changed_, deadline) == std::cv_status::timeout) return waits_ > tick || endCode_ || closed_;
  }
  return true;
}

void ManualIdleClock::endProcess(int code) {
  MutexLock lock(mutex_);
  endCode_ = code;
  changed_.notify_all();
}

std::optional<int> ManualIdleClock::endCode() const {
  MutexLock lock(mutex_);
  return endCode_;
}

void ManualIdleClock::close() {
  MutexLock lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

}  // namespace vorlet
