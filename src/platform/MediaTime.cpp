#include "platform/MediaTime.hpp"

#include <chrono>
#include <cmath>
#include <ctime>
#include <numeric>

namespace vorlet {

namespace {
// value * num / den without overflow for the magnitudes used here.
int64_t rescale(int64_t value, int64_t num, int64_t den) {
  __int128 v = static_cast<__int128>(value) * num;
  __int128 half = den / 2;
  __int128 r = v >= 0 ? (v + half) / den : (v - half) / den;
  return static_cast<int64_t>(r);
}
}  // namespace

MediaTime MediaTime::fromSeconds(double seconds, int32_t timescale) {
  if (!std::isfinite(seconds) || timescale <= 0) return invalid();
  return make(static_cast<int64_t>(std::llround(seconds * timescale)), timescale);
}

double MediaTime::seconds() const {
  if (!isValid()) return std::nan("");
  return static_cast<double>(value) / static_cast<double>(timescale);
}

MediaTime MediaTime::convertScale(int32_t newTimescale) const {
  if (!isValid() || newTimescale <= 0) return invalid();
  if (newTimescale == timescale) return *this;
  return make(rescale(value, newTimescale, timescale), newTimescale);
}

MediaTime operator+(const MediaTime& a, const MediaTime& b) {
  if (!a.isValid() || !b.isValid()) return MediaTime::invalid();
  if (a.timescale == b.timescale) return MediaTime::make(a.value + b.value, a.timescale);
  int64_t l = std::lcm<int64_t>(a.timescale, b.timescale);
  int32_t scale = l <= 2'000'000'000 ? static_cast<int32_t>(l) : 1'000'000'000;
  return MediaTime::make(a.convertScale(scale).value + b.convertScale(scale).value, scale);
}

MediaTime operator-(const MediaTime& a, const MediaTime& b) {
  if (!b.isValid()) return MediaTime::invalid();
  return a + MediaTime::make(-b.value, b.timescale);
}

int compare(const MediaTime& a, const MediaTime& b) {
  if (!a.isValid() || !b.isValid()) {
    if (a.isValid() == b.isValid()) return 0;
    return a.isValid() ? 1 : -1;
  }
  __int128 l = static_cast<__int128>(a.value) * b.timescale;
  __int128 r = static_cast<__int128>(b.value) * a.timescale;
  return l < r ? -1 : (l > r ? 1 : 0);
}

std::optional<double> secondsOf(const std::optional<MediaTime>& time) {
  if (!time || !time->isValid()) return std::nullopt;
  return time->seconds();
}

double monotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double wallClockSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

MediaTime monotonicNow() { return MediaTime::fromNanoseconds(monotonicNanoseconds()); }

int64_t monotonicNanoseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace vorlet
