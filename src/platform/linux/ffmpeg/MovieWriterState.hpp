#pragma once
#include <atomic>
#include <mutex>
#include <string>

#include "platform/MovieWriter.hpp"
#include "base/ThreadSafety.hpp"

namespace vorlet {

// Status and error text of one movie writer, shared with its inputs' threads.
class MovieWriterState {
 public:
  MovieWriterStatus status() const { return status_.load(); }
  // Moves from `from` to `to`; false when the status was something else.
  bool transition(MovieWriterStatus from, MovieWriterStatus to) { return status_.compare_exchange_strong(from, to); }
  // The first failure wins (true for it); a finished or cancelled writer
  // stays so.
  bool fail(const std::string& reason) {
    MutexLock lock(errorMutex_);
    MovieWriterStatus current = status_.load();
    while (current == MovieWriterStatus::unknown || current == MovieWriterStatus::writing) {
      if (status_.compare_exchange_weak(current, MovieWriterStatus::failed)) {
        error_ = reason;
        return true;
      }
    }
    return false;
  }
  std::string errorDescription() const {
    MutexLock lock(errorMutex_);
    return error_;
  }

 private:
  std::atomic<MovieWriterStatus> status_{MovieWriterStatus::unknown};
  mutable Mutex errorMutex_;  // also held across failure transitions
  std::string error_ GUARDED_BY(errorMutex_);
};

}  // namespace vorlet
