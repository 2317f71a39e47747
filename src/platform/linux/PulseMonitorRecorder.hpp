#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/SampleBuffer.hpp"

struct pa_mainloop;
struct pa_context;
struct pa_stream;

namespace vorlet {

// Records the system audio: a PulseAudio record stream on the default sink's
// monitor, 48 kHz stereo, 16-bit, in 20 ms buffers. Buffers are timed on the
// monotonic clock by their sample count from an anchor taken at the first
// buffer (read time minus stream latency), so their times neither jitter with
// delivery nor follow the monitor's wandering latency reports. Every wait is
// bounded: its own main loop runs on the caller's thread with a time limit.
class PulseMonitorRecorder {
 public:
  static constexpr int kSampleRate = 48000;
  static constexpr int kChannels = 2;
  static constexpr int kFramesPerBuffer = kSampleRate / 50;

  enum class ReadResult { buffer, waiting, failed };

  // Connects within a few seconds or throws std::runtime_error with PulseAudio's reason.
  explicit PulseMonitorRecorder(const std::string& streamName);
  ~PulseMonitorRecorder();
  PulseMonitorRecorder(const PulseMonitorRecorder&) = delete;
  PulseMonitorRecorder& operator=(const PulseMonitorRecorder&) = delete;

  // Waits at most `limit` for the next buffer; `failed` when the stream or
  // the server went away (lastError() says why).
  ReadResult read(std::chrono::milliseconds limit, SampleBuffer& out);
  std::string lastError() const { return lastError_; }

 private:
  void release();
  bool iterate(std::chrono::microseconds limit);
  bool drainReadable();
  std::string contextError() const;

  pa_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::vector<uint8_t> pending_;  // received bytes not yet handed out
  std::optional<int64_t> anchorNs_;  // monotonic time of the first sample
  int64_t anchorLagNs_ = 0;           // read time minus buffer end at the anchor
  int64_t framesRead_ = 0;
  std::string lastError_;
};

}  // namespace vorlet
