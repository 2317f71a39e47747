#pragma once
#include <cstdint>

namespace vorlet {

// The capture ticks of a stream on a fixed grid: the n-th tick falls at
// origin + n * interval, whenever the ticks before it were served. A late
// tick never moves the ones after it; ticks that passed entirely while the
// capture was busy are counted as missed. Times in nanoseconds.
class CaptureTickSchedule {
 public:
  CaptureTickSchedule(int64_t origin, int64_t interval)
      : interval_(interval > 0 ? interval : 1), origin_(origin) {}

  // When the next tick is due.
  int64_t next() const { return origin_ + index_ * interval_; }

  // The tick due is served at `now` (not before it is due). Returns how many
  // ticks after it were also due by then and are passed over.
  uint32_t serve(int64_t now) {
    int64_t passed = 0;
    if (now > next()) passed = (now - next()) / interval_;
    index_ += passed + 1;
    return static_cast<uint32_t>(passed);
  }

  // A tick served at `now` outside the grid: the grid starts again there, so
  // the next tick comes one interval later.
  void restartAt(int64_t now) {
    origin_ = now;
    index_ = 1;
  }

 private:
  const int64_t interval_;
  int64_t origin_;
  int64_t index_ = 0;
};

}  // namespace vorlet
