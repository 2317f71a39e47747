#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/SampleBuffer.hpp"
#include "platform/linux/PulseContext.hpp"

struct pa_stream;

namespace vorlet {

// When buffer times, which follow the sample count from an anchor, start again
// from a fresh measurement (read time minus stream latency). "Lag" is how long
// before its read a buffer ended by the count; the measured delay is what the
// latency says it should be.
struct PulseStampRule {
  // Compare each buffer's lag with its own measured delay; otherwise with the
  // delay measured at the anchor (for latency reports that wander).
  bool followsLatency = true;
  // Restart when the lag exceeds that delay by more than this: data was lost
  // or the server stalled.
  std::chrono::milliseconds behindLimit{25};
  // Restart when the lag falls short of that delay by more than this; without
  // a limit, only once a buffer would end after it was read.
  std::optional<std::chrono::milliseconds> aheadLimit = std::chrono::milliseconds(25);
};

// A PulseAudio record stream on one source: 48 kHz stereo S16 in 20 ms
// buffers, each stamped with the CLOCK_MONOTONIC time of its first sample.
// Its own main loop runs on the reading thread, so every wait is bounded.
class PulseRecordStream {
 public:
  static constexpr int kSampleRate = 48000;
  static constexpr int kChannels = 2;
  static constexpr int kFramesPerBuffer = kSampleRate / 50;

  enum class ReadResult { buffer, waiting, failed };

  // Connects and opens the stream within `connectLimit`, or throws PulseError
  // with PulseAudio's reason.
  PulseRecordStream(const std::string& sourceName, const std::string& streamName,
                    std::chrono::milliseconds connectLimit, PulseStampRule rule);
  ~PulseRecordStream();
  PulseRecordStream(const PulseRecordStream&) = delete;
  PulseRecordStream& operator=(const PulseRecordStream&) = delete;

  // Waits at most `limit` for the next buffer; `failed` when the stream or
  // the server went away (lastError() says why).
  ReadResult read(std::chrono::milliseconds limit, SampleBuffer& out);
  // Drops what was recorded so far; the next buffer is measured afresh.
  void discardQueued();
  std::string lastError() const { return lastError_; }

 private:
  PulseRecordStream(const std::string& sourceName, const std::string& streamName,
                    PulseContext::Clock::time_point deadline, PulseStampRule rule);
  void release();
  bool drainReadable();
  int64_t stamp();

  const PulseStampRule rule_;
  PulseContext context_;
  pa_stream* stream_ = nullptr;
  std::vector<uint8_t> pending_;  // received bytes not yet handed out
  bool anchored_ = false;
  int64_t anchorNs_ = 0;       // monotonic time of the first sample since the anchor
  int64_t anchorDelayNs_ = 0;  // measured delay at the anchor
  int64_t framesSinceAnchor_ = 0;
  std::string lastError_;
};

}  // namespace vorlet
