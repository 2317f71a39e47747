#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/SampleBuffer.hpp"

struct pa_simple;

namespace vorlet {

// Records the system audio: a PulseAudio record stream on the default sink's
// monitor, 48 kHz stereo, 16-bit, in 20 ms fragments. Buffers are timed on the
// monotonic clock by their sample count from an anchor taken at the first
// read (read time minus stream latency), so their times do not jitter with
// delivery.
class PulseMonitorRecorder {
 public:
  static constexpr int kSampleRate = 48000;
  static constexpr int kChannels = 2;
  static constexpr int kFramesPerBuffer = kSampleRate / 50;

  // Throws std::runtime_error with PulseAudio's reason.
  explicit PulseMonitorRecorder(const std::string& streamName);
  ~PulseMonitorRecorder();
  PulseMonitorRecorder(const PulseMonitorRecorder&) = delete;
  PulseMonitorRecorder& operator=(const PulseMonitorRecorder&) = delete;

  // Blocks for one fragment. Absent when the stream failed (server gone).
  std::optional<SampleBuffer> read();
  std::string lastError() const { return lastError_; }

 private:
  pa_simple* stream_ = nullptr;
  std::optional<int64_t> anchorNs_;  // monotonic time of the first sample
  int64_t framesRead_ = 0;
  std::string lastError_;
};

}  // namespace vorlet
