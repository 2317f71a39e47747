#pragma once
#include <condition_variable>
#include <cstddef>
#include <functional>

#include "base/Tasks.hpp"
#include "base/ThreadSafety.hpp"
#include "platform/WindowImages.hpp"

namespace vorlet {

// Writes click screenshots on a queue of its own. The picture is taken by
// the caller at the click; its PNG encoding and file follow here, in click
// order, so a burst of clicks never delays the next picture. The pictures
// waiting are bounded in bytes: past the bound post() waits for room, and
// the pictures then come late rather than eat the memory.
class ScreenshotWriter {
 public:
  static constexpr size_t kMaxPendingBytes = size_t{256} << 20;

  explicit ScreenshotWriter(size_t maxPendingBytes = kMaxPendingBytes);

  // Runs write(image) on the queue, after every write posted before.
  void post(Image image, std::function<void(const Image&)> write) EXCLUDES(pendingMutex_);
  // Returns once every write posted so far has run.
  void drain();

 private:
  const size_t maxPendingBytes_;
  Mutex pendingMutex_;
  std::condition_variable room_;
  size_t pendingBytes_ GUARDED_BY(pendingMutex_) = 0;
  SerialQueue queue_{"screenshot-write"};
};

}  // namespace vorlet
