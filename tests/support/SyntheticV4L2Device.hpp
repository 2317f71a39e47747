#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/ffmpeg/FFmpegHandles.hpp"
#include "platform/linux/v4l2/V4L2Device.hpp"
#include "base/ThreadSafety.hpp"

namespace vorlet {

// What a software V4L2 device offers and which faults it shows.
struct SyntheticV4L2Spec {
  // Offered formats with sizes and intervals; the first size of the first
  // format is the one it is set to when opened.
  std::vector<V4L2FormatOffer> formats;
  int shortFrameEvery = 0;         // every Nth frame comes with half its bytes
  double unplugAfterSeconds = 0;   // > 0: gone this long after streaming starts
  bool silent = false;             // streams, but never fills a buffer
  int switchSizeAfterFrames = 0;   // > 0: later frames have twice the size (MJPEG)
  std::optional<std::pair<int, int>> forcedSize = std::nullopt;  // any size asked is set to this
  bool refusesFormats = false;     // setting a format fails; it keeps its own
};

// A V4L2 device in software: answers the ioctls a capture makes (formats,
// sizes, intervals, format and rate, mmap buffers, queueing, streaming) and
// fills queued buffers with the synthetic test pattern, encoded in the set
// format, paced by a timerfd at the set frame rate. Its poll descriptor is
// that timerfd, so a reader waits on it exactly as on a camera's node.
class SyntheticV4L2Device : public V4L2Device {
 public:
  SyntheticV4L2Device(std::string path, SyntheticV4L2Spec spec);
  ~SyntheticV4L2Device() override;
  SyntheticV4L2Device(const SyntheticV4L2Device&) = delete;
  SyntheticV4L2Device& operator=(const SyntheticV4L2Device&) = delete;

  std::string path() const override { return path_; }
  int pollDescriptor() const override { return timer_; }
  int control(unsigned long request, void* argument) override;
  void* map(size_t length, off_t offset) override;
  void unmap(void*, size_t) override {}
  // Dequeue calls that found no frame ready: a reader that waits on the poll
  // descriptor makes (almost) none.
  int64_t emptyDequeues() const { return emptyDequeues_; }

 private:
  struct Buffer {
    std::vector<uint8_t> bytes;
    uint32_t offset = 0;
  };
  int fail(int error);
  int setFormat(void* argument) REQUIRES(stateMutex_);
  int dequeue(void* argument) REQUIRES(stateMutex_);
  size_t render(uint8_t* out, size_t capacity, int width, int height) REQUIRES(stateMutex_);

  const std::string path_;
  const SyntheticV4L2Spec spec_;
  const int timer_;  // timerfd on CLOCK_MONOTONIC
  std::atomic<int64_t> emptyDequeues_{0};
  Mutex stateMutex_;
  uint32_t pixelFormat_ GUARDED_BY(stateMutex_) = 0;
  int width_ GUARDED_BY(stateMutex_) = 0;
  int height_ GUARDED_BY(stateMutex_) = 0;
  V4L2Interval interval_ GUARDED_BY(stateMutex_){1, 30};
  std::vector<Buffer> buffers_ GUARDED_BY(stateMutex_);
  std::deque<uint32_t> queued_ GUARDED_BY(stateMutex_);
  bool streaming_ GUARDED_BY(stateMutex_) = false;
  int64_t streamStartNs_ GUARDED_BY(stateMutex_) = 0;
  int64_t periodNs_ GUARDED_BY(stateMutex_) = 0;
  uint64_t ticks_ GUARDED_BY(stateMutex_) = 0;  // timer periods since streaming started
  int64_t sequence_ GUARDED_BY(stateMutex_) = 0;
  CodecContextPtr jpegEncoder_ GUARDED_BY(stateMutex_);
  SwsPtr toFullRange_ GUARDED_BY(stateMutex_);
  FramePtr jpegInput_ GUARDED_BY(stateMutex_);
  PacketPtr jpegOutput_ GUARDED_BY(stateMutex_);
};

}  // namespace vorlet
