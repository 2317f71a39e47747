/*
 * Opens a PulseAudio record stream on one source through its own PulseContext and cuts the
 * received bytes into fixed buffers of interleaved 16-bit stereo at 48 kHz. read() pumps the
 * context only until one buffer's worth of bytes is pending, copies the bytes out and stamps them
 * with stamp(). stamp() counts frames forward from an anchor and re-anchors when the measured
 * delay drifts past the PulseStampRule limits. discardQueued() empties pending_ and clears
 * anchored_, so the next stamp() measures afresh.
 */
#include "platform/linux/PulseRecordStream.hpp"

#include <pulse/context.h>
#include <pulse/stream.h>

#include "platform/MediaTime.hpp"

namespace vorlet {

namespace {

// Each frame is two channels of two bytes, so one buffer is 960 frames × 4 = 3840 bytes and lasts
// 960 × 1e9 / 48000 = 20,000,000 ns.
constexpr int kBytesPerFrame = PulseRecordStream::kChannels * 2;
constexpr size_t kBufferBytes = size_t{PulseRecordStream::kFramesPerBuffer} * kBytesPerFrame;
constexpr int64_t kBufferNs = int64_t{PulseRecordStream::kFramesPerBuffer} * 1'000'000'000 / PulseRecordStream::kSampleRate;

// Truncates toward zero; for example 480 frames gives 10,000,000 ns.
int64_t framesToNs(int64_t frames) { return frames * 1'000'000'000 / PulseRecordStream::kSampleRate; }

int64_t nsOf(std::chrono::milliseconds d) { return std::chrono::nanoseconds(d).count(); }

}  // namespace

PulseRecordStream::PulseRecordStream(const std::string& sourceName, const std::string& streamName,
                                     std::chrono::milliseconds connectLimit, PulseStampRule rule)
    : PulseRecordStream(sourceName, streamName, PulseContext::Clock::now() + connectLimit, rule) {}

PulseRecordStream::PulseRecordStream(const std::string& sourceName, const std::string& streamName,
                                     PulseContext::Clock::time_point deadline, PulseStampRule rule)
    : rule_(rule), context_(deadline) {
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_S16LE;
  spec.rate = kSampleRate;
  spec.channels = kChannels;
  stream_ = pa_stream_new(context_.get(), streamName.c_str(), &spec, nullptr);
  pa_buffer_attr attr{};
  // -1 leaves these attributes to the server's defaults; only the fragment size is chosen.
  attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
  // A small fragment: with the default the server hands data over in seconds-long pieces.
  attr.fragsize = static_cast<uint32_t>(kBufferBytes);
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                    PA_STREAM_AUTO_TIMING_UPDATE);
  // A null stream and a refused connect both take their reason from the context before release()
  // drops the stream.
  if (!stream_ || pa_stream_connect_record(stream_, sourceName.c_str(), &attr, flags) < 0) {
    const std::string reason = context_.error();
    release();  // a throwing constructor runs no destructor
    throw PulseError(reason, false);
  }
  // Waits until the stream is READY, giving up early once it leaves the good states or at the
  // deadline.
  if (!context_.waitFor([&] { return pa_stream_get_state(stream_) == PA_STREAM_READY; },
                        [&] { return PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)); }, deadline)) {
    // A stream still in a good state after the wait can only have run out of time; any other state
    // takes the server's error text.
    const bool timedOut = PA_STREAM_IS_GOOD(pa_stream_get_state(stream_));
    const std::string reason = timedOut ? "timed out opening the record stream" : context_.error();
    release();
    throw PulseError(reason, timedOut);
  }
}

PulseRecordStream::~PulseRecordStream() { release(); }

void PulseRecordStream::release() {
  if (!stream_) return;
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

bool PulseRecordStream::drainReadable() {
  while (true) {
    const size_t readable = pa_stream_readable_size(stream_);
    // (size_t)-1 is PulseAudio's error return, which read() reports as a failure.
    if (readable == static_cast<size_t>(-1)) return false;
    if (readable == 0) return true;
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream_, &data, &bytes) < 0) return false;
    // Zero bytes means nothing more is queued, so the loop ends without dropping.
    if (bytes == 0) return true;
    // A null pointer with a nonzero size is a hole. It still has to be dropped, like data, or the
    // next peek returns the same fragment.
    if (data) {
      const auto* begin = static_cast<const uint8_t*>(data);
      pending_.insert(pending_.end(), begin, begin + bytes);
    } else {
      pending_.insert(pending_.end(), bytes, 0);  // a hole in the stream: silence
    }
    pa_stream_drop(stream_);
  }
}

void PulseRecordStream::discardQueued() {
  // Takes in what the server has already sent, without waiting for more.
  for (int turn = 0; turn < 100 && context_.iterate(std::chrono::microseconds(0)) > 0; ++turn) {
  }
  drainReadable();
  pending_.clear();
  anchored_ = false;
}

// Leftover bytes stay in pending_ between calls, so a single server fragment can fill several
// buffers.
PulseRecordStream::ReadResult PulseRecordStream::read(std::chrono::milliseconds limit, SampleBuffer& out) {
  const auto deadline = PulseContext::Clock::now() + limit;
  while (pending_.size() < kBufferBytes) {
    // The stream state is checked before every drain, so a server that went away ends the wait
    // with `failed` and not with `waiting`.
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) || !drainReadable()) {
      lastError_ = context_.error();
      return ReadResult::failed;
    }
    if (pending_.size() >= kBufferBytes) break;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - PulseContext::Clock::now());
    // When the deadline has passed, `waiting` is returned and the bytes gathered so far stay in
    // pending_.
    if (left.count() <= 0) return ReadResult::waiting;
    if (context_.iterate(left) < 0) {
      lastError_ = context_.error();
      return ReadResult::failed;
    }
  }

  auto audio = std::make_shared<AudioData>();
  audio->format = SampleFormat::S16;
  audio->sampleRate = kSampleRate;
  audio->channels = kChannels;
  audio->frameCount = kFramesPerBuffer;
  audio->bytes.assign(pending_.begin(), pending_.begin() + static_cast<long>(kBufferBytes));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(kBufferBytes));

  // Resets out completely, so no field from an earlier buffer survives.
  out = SampleBuffer{};
  // stamp() runs after the erase, so pending_ then holds only the bytes recorded after this
  // buffer.
  out.presentationTimeStamp = MediaTime::fromNanoseconds(stamp());
  out.duration = MediaTime::make(kFramesPerBuffer, kSampleRate);
  FormatDescription format;
  format.mediaType = FormatDescription::MediaType::audio;
  format.sampleRate = kSampleRate;
  format.channels = kChannels;
  out.formatDescription = format;
  out.audio = std::move(audio);
  return ReadResult::buffer;
}

// The buffer just taken from pending_: the time of its first sample.
int64_t PulseRecordStream::stamp() {
  const int64_t readNs = monotonicNanoseconds();
  pa_usec_t latencyUs = 0;
  int negative = 0;
  // A failed or negative latency report counts as zero delay.
  if (pa_stream_get_latency(stream_, &latencyUs, &negative) < 0 || negative) latencyUs = 0;
  // The latency is the age of the first sample not yet taken from the stream;
  // what is still pending was recorded between this buffer and that one.
  const int64_t delayNs = static_cast<int64_t>(latencyUs) * 1000 + framesToNs(int64_t(pending_.size() / kBytesPerFrame));
  // Worked example: anchor at a read at 1000 ms with 30 ms delay gives start 950 ms. At the next
  // read, at 1020 ms, start is 970 ms and lag is 1020 − 990 = 30 ms, which matches the delay, so
  // the count stands.
  int64_t start = anchorNs_ + framesToNs(framesSinceAnchor_);
  const int64_t lagNs = readNs - (start + kBufferNs);
  const int64_t referenceNs = rule_.followsLatency ? delayNs : anchorDelayNs_;
  // Without an aheadLimit the stream is ahead only when the buffer would end after its own read
  // time, that is when the lag is negative.
  const bool ahead = rule_.aheadLimit ? referenceNs - lagNs > nsOf(*rule_.aheadLimit) : lagNs < 0;
  if (!anchored_ || lagNs - referenceNs > nsOf(rule_.behindLimit) || ahead) {
    // The new start puts the buffer's end delayNs before readNs.
    start = readNs - delayNs - kBufferNs;
    anchorNs_ = start;
    anchorDelayNs_ = delayNs;
    framesSinceAnchor_ = 0;
    anchored_ = true;
  }
  framesSinceAnchor_ += kFramesPerBuffer;
  return start;
}

}  // namespace vorlet
