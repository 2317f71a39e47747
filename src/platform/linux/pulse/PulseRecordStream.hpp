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
// gets what its sink renders ahead of playing). A stream opened on a
// source by name stays on it: a source that goes away or is suspended ends
// it. The monitor of the default sink follows the default sink instead:
// when the user switches their output, the stream goes on from the new
// sink's monitor. Its own main loop runs on the reading thread, so every
// wait is bounded.
//
// On the monitor of a sink, what the sink plays is recorded. A sink that
// plays nothing (idle or suspended) may send its monitor nothing for seconds,
// or only in late, large pieces: while it is so, the stream hands out
// silence in real time wherever the server sent nothing, so the sound never
// lacks a stretch of the clock.
class PulseRecordStream {
 public:
  static constexpr int kSampleRate = 48000;
  static constexpr int kChannels = 2;
  static constexpr int kFramesPerBuffer = kSampleRate / 50;

  enum class ReadResult { buffer, waiting, failed };

  // Connects and opens the stream on the source `sourceName` within
  // `connectLimit`, or throws PulseError with PulseAudio's reason. Returns
  // once the stream is open, without waiting for its first data.
  PulseRecordStream(const std::string& sourceName, const std::string& streamName,
                    std::chrono::milliseconds connectLimit);
  // The monitor of the server's default sink, found by its real name (an
  // alias such as @DEFAULT_MONITOR@ may resolve to another source, or not
  // at all, on some servers), following the default sink from then on.
  // Throws PulseError naming the sink and the reason.
  static std::unique_ptr<PulseRecordStream> openDefaultSinkMonitor(const std::string& streamName,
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
  // The sink whose monitor this stream records; empty for other sources.
  const std::string& monitoredSink() const { return monitoredSink_; }
  // The sink the stream went over to since the last call, when it followed
  // a change of the default sink.
  std::optional<std::string> takeSinkChange();

 private:
  struct MonitorTarget {};
  PulseRecordStream(const std::string& sourceName, const std::string& streamName,
                    PulseContext::Clock::time_point deadline);
  PulseRecordStream(MonitorTarget, const std::string& streamName, PulseContext::Clock::time_point deadline);
  struct SinkTarget {
    std::string sink;
    std::string monitor;
    uint32_t index = UINT32_MAX;
    bool playing = false;
  };
  // Finds the default sink and its monitor; throws PulseError.
  SinkTarget queryDefaultSink(PulseContext::Clock::time_point deadline);
  void aimAt(const SinkTarget& target);
  // Creates the stream on requestedSource_ and waits until it is ready;
  // throws PulseError.
  void open(PulseContext::Clock::time_point deadline);
  // Goes over to the default sink's monitor when the default is another
  // sink than the one recorded; false when that could not be done
  // (lastError_ says why).
  bool followDefaultSink();
  void watchSink();
  void sinkStateArrived(int state);
  // Silence for the time the server sent nothing while the sink plays
  // nothing; false when none is due yet.
  bool fillSilence(SampleBuffer& out);
  void handOut(std::vector<uint8_t> bytes, int64_t frames, int64_t ptsNs, SampleBuffer& out);
  void release();
  void releaseStream();
  bool drainReadable();
  // Asks the server how far the stream has got, at most every kTimingEvery.
  void requestTiming(int64_t nowNs);
  void timingArrived();
  std::optional<std::string> endReason() const;

  std::string requestedSource_;
  std::string streamName_;
  std::string monitoredSink_;
  bool defaultMayHaveChanged_ = false;   // the server's information changed
  std::optional<std::string> sinkChange_;  // not yet taken by takeSinkChange()
  uint32_t monitoredSinkIndex_ = UINT32_MAX;
  bool sinkPlaying_ = true;        // the monitored sink is running (anything else: not a monitor)
  int64_t openedNs_ = 0;           // when the stream became ready
  int64_t handedOutEndNs_ = 0;     // end of the last buffer handed out, real or silent
  bool anyHandedOut_ = false;
  PulseArrivalClock clock_{kSampleRate};
  PulseContext context_;
  pa_stream* stream_ = nullptr;
  std::vector<uint8_t> pending_;  // received bytes not yet handed out
  int64_t framesReceived_ = 0;    // since the stream opened, holes included
  int64_t framesHandedOut_ = 0;   // handed out or discarded
  bool overflowed_ = false;       // set by the server's overflow report
  pa_operation* timingRequest_ = nullptr;  // the timing report asked for, until it came
  int64_t timingSentNs_ = 0;
  int64_t burstUntilNs_ = 0;  // reports asked for before this are not taken
  int64_t nextTimingNs_ = 0;
  std::string lastError_;
};

}  // namespace vorlet
