#pragma once
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/MediaTime.hpp"
#include "base/ThreadSafety.hpp"

namespace vorlet {

// The session start and end of one movie on the capture clock, set by the
// writer's owner and read by the track encoders on their threads.
class MovieTimeline {
 public:
  // Only the first start counts: the movie's origin never moves.
  void setStart(const MediaTime& t) {
    MutexLock lock(timesMutex_);
    if (!start_ && t.isValid()) start_ = t;
  }
  void setEnd(const MediaTime& t) {
    MutexLock lock(timesMutex_);
    if (t.isValid()) end_ = t;
  }
  // A capture time as a position in the movie, in units of 1/scale s;
  // absent before the session starts or when it cannot be expressed.
  std::optional<int64_t> offsetOf(const MediaTime& t, int32_t scale) const {
    MutexLock lock(timesMutex_);
    return offsetLocked(t, scale);
  }
  // Where the session ends, in units of 1/scale s; absent until it has
  // both a start and an end.
  std::optional<int64_t> endOffset(int32_t scale) const {
    MutexLock lock(timesMutex_);
    if (!end_) return std::nullopt;
    return offsetLocked(*end_, scale);
  }

 private:
  std::optional<int64_t> offsetLocked(const MediaTime& t, int32_t scale) const REQUIRES(timesMutex_) {
    if (!start_) return std::nullopt;
    const MediaTime offset = (t - *start_).convertScale(scale);
    if (!offset.isValid()) return std::nullopt;
    return offset.value;
  }

  mutable Mutex timesMutex_;
  std::optional<MediaTime> start_ GUARDED_BY(timesMutex_);
  std::optional<MediaTime> end_ GUARDED_BY(timesMutex_);
};

}  // namespace vorlet
