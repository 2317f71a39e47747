/*
 * Hands click screenshots to one serial queue, which runs the write callbacks in the order posted,
 * while bounding the bytes of pictures still waiting. post() blocks the caller until the bytes
 * fit, and each finished write frees its bytes and wakes the waiters.
 */
#include "recorder/ScreenshotWriter.hpp"

#include <memory>
#include <utility>

namespace vorlet {

ScreenshotWriter::ScreenshotWriter(size_t maxPendingBytes) : maxPendingBytes_(maxPendingBytes) {}

void ScreenshotWriter::post(Image image, std::function<void(const Image&)> write) {
  const size_t bytes = image.rgba.size();
  {
    MutexLock lock(pendingMutex_);
    // One picture always fits, however large, so nothing waits for ever.
    while (pendingBytes_ > 0 && pendingBytes_ + bytes > maxPendingBytes_) lock.wait(room_);
    pendingBytes_ += bytes;
  }
  auto shared = std::make_shared<Image>(std::move(image));
  queue_.async([this, shared, bytes, write = std::move(write)] {
    write(*shared);
    {
      MutexLock lock(pendingMutex_);
      pendingBytes_ -= bytes;
    }
    // The waiters are woken after the lock is released; each one rechecks the byte bound in its
    // wait loop.
    room_.notify_all();
  });
}

void ScreenshotWriter::drain() {
  // On a serial queue this empty task runs only after every task posted before it, so sync()
  // returns once those writes are done.
  queue_.sync([] {});
}

}  // namespace vorlet
