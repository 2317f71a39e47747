#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/SampleBuffer.hpp"
#include "platform/linux/pulse/PulseArrivalClock.hpp"
#include "platform/linux/pulse/PulseContext.hpp"

struct pa_stream;
struct pa_operation;

namespace vorlet {

// A PulseAudio record stream on one source: 48 kHz stereo S16 in 20 ms
// buffers, each stamped with the CLOCK_MONOTONIC time of its first sample.
// Stamps follow the sample count from an anchor that the arrival times set
// (PulseArrivalClock), so scheduling jitter never shows as a gap; the
// server's timing reports move them to when the sound is heard (a monitor
// gets what its sink renders ahead of playing). The stream stays on the
// source it was opened for: a source that goes away or is suspended
// ends it. Its own main loop runs on the reading thread, so every wait is
// bounded.
class PulseRecordStream {
 public:
  static constexpr int kSampleRate = 48000;
  static constexpr int kChannels = 2;
  static constexpr int kFramesPerBuffer = kSampleRate / 50;

  enum class ReadResult { buffer, waiting, failed };

  // Connects and opens the stream within `connectLimit`, or throws PulseError
  // with PulseAudio's reason. Returns once the first data and the first
  // timing report came in (waiting at most half a second for them), so that
  // the sound exists from then on and is stamped when it is heard.
  PulseRecordStream(const std::string& sourceName, const std::string& streamName,
                    std::chrono::milliseconds connectLimit);
  ~PulseRecordStream();
  PulseRecordStream(const PulseRecordStream&) = delete;
  PulseRecordStream& operator=(const PulseRecordStream&) = delete;

  // Waits at most `limit` for the next buffer; `failed` when the stream
  // ended: the server, the source went away or the source was suspended
  // (lastError() says which).
  ReadResult read(std::chrono::milliseconds limit, SampleBuffer& out);
  // Drops what was recorded so far; timing goes on from the same count.
  void discardQueued();
  std::string lastError() const { return lastError_; }
  // The name of the source the stream records, as the server resolved it.
  std::string sourceName() const;

 private:
  PulseRecordStream(const std::string& sourceName, const std::string& streamName,
                    PulseContext::Clock::time_point deadline);
  void release();
  bool drainReadable();
  // Asks the server how far the stream has got, at most every kTimingEvery.
  void requestTiming(int64_t nowNs);
  void timingArrived();
  std::optional<std::string> endReason() const;

  const std::string requestedSource_;
  PulseArrivalClock clock_{kSampleRate};
  PulseContext context_;
  pa_stream* stream_ = nullptr;
  std::vector<uint8_t> pending_;  // received bytes not yet handed out
  int64_t framesReceived_ = 0;    // since the stream opened, holes included
  int64_t framesHandedOut_ = 0;   // handed out or discarded
  bool overflowed_ = false;       // set by the server's overflow report
  pa_operation* timingRequest_ = nullptr;  // the timing report asked for, until it came
  int64_t timingSentNs_ = 0;
  int64_t nextTimingNs_ = 0;
  std::string lastError_;
};

}  // namespace vorlet
