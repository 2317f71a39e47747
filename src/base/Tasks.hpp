#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/ThreadSafety.hpp"

namespace vorlet {

// The kernel keeps 15 bytes of a thread's name. Labels that fit stay as they
// are; longer ones keep the initials of their leading words and their last
// word ("desktop-system-audio-output" -> "dsa-output"), so labels sharing a
// long prefix still name their threads apart.
std::string threadNameFor(std::string_view label);
void nameCurrentThread(std::string_view label);

// Names the calling thread while it lives and then restores the old name.
// Threads a library starts meanwhile inherit the name, which is how helper
// threads we do not start ourselves get a name of ours.
class ScopedThreadName {
 public:
  explicit ScopedThreadName(std::string_view label);
  ~ScopedThreadName();
  ScopedThreadName(const ScopedThreadName&) = delete;
  ScopedThreadName& operator=(const ScopedThreadName&) = delete;

 private:
  char previous_[16] = {};
};

// A labelled serial queue: one thread runs posted work in order. The thread
// is named after the label (threadNameFor). Destruction drains nothing:
// work not yet started is dropped, the running item completes.
class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }
  void async(std::function<void()> work);
  // Runs work on the queue and waits for it.
  void sync(std::function<void()> work);
  // True when called from this queue's thread.
  bool isCurrent() const;

 private:
  void loop();

  std::string label_;
  Mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> pending_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

// A one-shot continuation: resumed at most once (later resumes are
// ignored), waited on with an optional time limit.
template <typename T>
class OneShot {
 public:
  // Returns true when this call resumed it.
  bool resume(T value) {
    MutexLock lock(mutex_);
    if (value_) return false;
    value_.emplace(std::move(value));
    ready_.notify_all();
    return true;
  }
  bool isResumed() const {
    MutexLock lock(mutex_);
    return value_.has_value();
  }
  // The value, or nothing when the limit passed first.
  std::optional<T> wait(std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    MutexLock lock(mutex_);
    if (limit) {
      const auto deadline = std::chrono::steady_clock::now() + *limit;
      while (!value_ && lock.waitUntil(ready_, deadline) != std::cv_status::timeout) {
      }
    } else {
      while (!value_) lock.wait(ready_);
    }
    return value_;
  }

 private:
  mutable Mutex mutex_;
  std::condition_variable ready_;
  std::optional<T> value_ GUARDED_BY(mutex_);
};

struct Unit {};

// Runs work on a new thread of its own named after label, detached: nothing
// joins it, and each call makes one more thread (there is no pool).
void runOnDetachedThread(std::function<void()> work, std::string_view label = "task");

// Waits for a thread to end; from that thread itself (its owner let go of it
// there) it is detached instead, since a thread cannot join itself.
void joinUnlessCurrent(std::thread& thread);

}  // namespace vorlet
