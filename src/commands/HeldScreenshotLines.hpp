#pragma once
#include <vector>

#include "base/ThreadSafety.hpp"
#include "protocol/LineIO.hpp"
#include "protocol/Messages.hpp"

namespace vorlet {

// The "screenshot" lines of a screen recording: a click between the first
// screen frame and the "start" reply (a camera's first frame comes later)
// has its screenshot taken at once, but its line waits until the reply is
// out; from then on every line goes straight to the channel, in order.
// write() runs on the main thread, release() on the recording task.
class HeldScreenshotLines {
 public:
  explicit HeldScreenshotLines(LineIO& io) : io_(io) {}

  void write(const ScreenshotMessage& message) EXCLUDES(mutex_);
  // Writes the lines held so far; later ones are not held.
  void release() EXCLUDES(mutex_);

 private:
  LineIO& io_;
  // Held across the channel's write, so lines keep their order.
  Mutex mutex_;
  bool released_ GUARDED_BY(mutex_) = false;
  std::vector<ScreenshotMessage> held_ GUARDED_BY(mutex_);
};

}  // namespace vorlet
