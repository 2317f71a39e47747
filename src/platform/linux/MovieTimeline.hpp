#pragma once
#include <mutex>
#include <optional>

#include "platform/MediaTime.hpp"

namespace vorlet {

// The session start and end of one movie on the capture clock, set by the
// writer's owner and read by the track encoders on their threads.
class MovieTimeline {
 public:
  // Only the first start counts: the movie's origin never moves.
  void setStart(const MediaTime& t) {
    std::lock_guard<std::mutex> lock(timesMutex_);
    if (!start_ && t.isValid()) start_ = t;
  }
  void setEnd(const MediaTime& t) {
    std::lock_guard<std::mutex> lock(timesMutex_);
    if (t.isValid()) end_ = t;
  }
  std::optional<MediaTime> start() const {
    std::lock_guard<std::mutex> lock(timesMutex_);
    return start_;
  }
  std::optional<MediaTime> end() const {
    std::lock_guard<std::mutex> lock(timesMutex_);
    return end_;
  }

 private:
  mutable std::mutex timesMutex_;  // guards start_ and end_
  std::optional<MediaTime> start_;
  std::optional<MediaTime> end_;
};

}  // namespace vorlet
