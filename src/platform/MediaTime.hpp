#pragma once
#include <compare>
#include <cstdint>
#include <optional>

namespace vorlet {

// A rational media time (value / timescale) with a validity flag, used for
// every sample time on the capture clock (CLOCK_MONOTONIC).
struct MediaTime {
  int64_t value = 0;
  int32_t timescale = 0;
  bool valid = false;

  static MediaTime invalid() { return {}; }
  static MediaTime zero() { return {0, 1, true}; }
  static MediaTime make(int64_t value, int32_t timescale) { return {value, timescale, timescale > 0}; }
  // Nanosecond resolution keeps sample times exact to well below 1 ms.
  static MediaTime fromSeconds(double seconds, int32_t timescale = 1'000'000'000);
  static MediaTime fromNanoseconds(int64_t ns) { return make(ns, 1'000'000'000); }

  bool isValid() const { return valid && timescale > 0; }
  double seconds() const;
  // Converts to another timescale, rounding to nearest.
  MediaTime convertScale(int32_t newTimescale) const;
};

// Invalid operands give an invalid result.
MediaTime operator+(const MediaTime& a, const MediaTime& b);
MediaTime operator-(const MediaTime& a, const MediaTime& b);
// Orders valid times by value; invalid times compare below every valid time
// and equal to each other.
int compare(const MediaTime& a, const MediaTime& b);
inline bool operator<(const MediaTime& a, const MediaTime& b) { return compare(a, b) < 0; }
inline bool operator>(const MediaTime& a, const MediaTime& b) { return compare(a, b) > 0; }
inline bool operator==(const MediaTime& a, const MediaTime& b) { return compare(a, b) == 0; }

// Seconds of a time that may be absent or invalid (then absent).
std::optional<double> secondsOf(const std::optional<MediaTime>& time);

// Seconds on the capture clock (CLOCK_MONOTONIC) now.
double monotonicSeconds();
// Seconds since 1970 on the wall clock, now.
double wallClockSeconds();
MediaTime monotonicNow();
int64_t monotonicNanoseconds();

}  // namespace vorlet
