/*
 * Queues screenshot messages under the mutex until release() flushes them in arrival order; after
 * that, write() sends each straight to the channel.
 */
#include "commands/HeldScreenshotLines.hpp"

namespace vorlet {

void HeldScreenshotLines::write(const ScreenshotMessage& message) {
  MutexLock lock(mutex_);
  if (released_) {
    io_.write(message);
  } else {
    held_.push_back(message);
  }
}

void HeldScreenshotLines::release() {
  MutexLock lock(mutex_);
  for (const ScreenshotMessage& message : held_) io_.write(message);
  held_.clear();
  released_ = true;
}

}  // namespace vorlet
