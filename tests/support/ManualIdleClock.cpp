#include "ManualIdleClock.hpp"

namespace vorlet {

ManualIdleClock::TimePoint ManualIdleClock::now() {
  std::lock_guard<std::mutex> lock(mutex_);
  return now_;
}

bool ManualIdleClock::waitTick() {
  std::unique_lock<std::mutex> lock(mutex_);
  const int wait = ++waits_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return closed_ || released_ >= wait; });
  return !closed_;
}

void ManualIdleClock::advance(std::chrono::milliseconds by) {
  std::lock_guard<std::mutex> lock(mutex_);
  now_ += by;
}

bool ManualIdleClock::tick(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  const int tick = ++released_;
  changed_.notify_all();
  return changed_.wait_for(lock, limit, [&] { return waits_ > tick || endCode_ || closed_; });
}

void ManualIdleClock::endProcess(int code) {
  std::lock_guard<std::mutex> lock(mutex_);
  endCode_ = code;
  changed_.notify_all();
}

std::optional<int> ManualIdleClock::endCode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return endCode_;
}

void ManualIdleClock::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

}  // namespace vorlet
