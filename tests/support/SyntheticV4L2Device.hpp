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
  int setFormat(void* argument);
  int dequeue(void* argument);
  size_t render(uint8_t* out, size_t capacity, int width, int height);

  const std::string path_;
  const SyntheticV4L2Spec spec_;
  const int timer_;  // timerfd on CLOCK_MONOTONIC
  std::atomic<int64_t> emptyDequeues_{0};
  std::mutex stateMutex_;  // guards every field below
  uint32_t pixelFormat_ = 0;
  int width_ = 0;
  int height_ = 0;
  V4L2Interval interval_{1, 30};
  std::vector<Buffer> buffers_;
  std::deque<uint32_t> queued_;
  bool streaming_ = false;
  int64_t streamStartNs_ = 0;
  int64_t periodNs_ = 0;
  uint64_t ticks_ = 0;  // timer periods since streaming started
  int64_t sequence_ = 0;
  CodecContextPtr jpegEncoder_;
  SwsPtr toFullRange_;
  FramePtr jpegInput_;
  PacketPtr jpegOutput_;
};

}  // namespace vorlet
