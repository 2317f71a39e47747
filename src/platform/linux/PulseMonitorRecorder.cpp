/*
 * Records the default sink's monitor through a plain PulseAudio mainloop that turns only when the
 * caller calls read. The constructor waits up to five seconds for the context and then the stream,
 * throwing runtime_error after releasing everything on failure. read pumps the loop into pending_
 * until one buffer of kFramesPerBuffer frames is there, then cuts it off. Each buffer is stamped
 * by sample count from an anchor that restarts when the data's lag jumps.
 */
#include "platform/linux/PulseMonitorRecorder.hpp"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>

#include <algorithm>
#include <stdexcept>

namespace vorlet {

namespace {
constexpr int kBytesPerFrame = PulseMonitorRecorder::kChannels * 2;
// One buffer's bytes, also used as the fragment size asked of the server.
constexpr size_t kBufferBytes = size_t{PulseMonitorRecorder::kFramesPerBuffer} * kBytesPerFrame;
constexpr auto kConnectLimit = std::chrono::seconds(5);
// Sample-count timing starts again when buffers arrive this much later than
// at the anchor: data was lost (an overrun, a suspended sink).
constexpr int64_t kMaxLagGrowthNs = 250'000'000;

int64_t nowNs() { return monotonicNow().convertScale(1'000'000'000).value; }
}  // namespace

PulseMonitorRecorder::PulseMonitorRecorder(const std::string& streamName) {
  mainloop_ = pa_mainloop_new();
  if (!mainloop_) throw std::runtime_error("Cannot record the system audio: out of memory");
  context_ = pa_context_new(pa_mainloop_get_api(mainloop_), "vorlet-agent");
  if (!context_ || pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    // The error text is read before release clears context_.
    const std::string reason = contextError();
    release();
    throw std::runtime_error("Cannot record the system audio: " + reason);
  }
  // A throwing constructor runs no destructor: release here.
  auto fail = [&](const std::string& reason) {
    // Releases first and returns the error for the caller to throw.
    release();
    return std::runtime_error("Cannot record the system audio: " + reason);
  };
  const auto deadline = std::chrono::steady_clock::now() + kConnectLimit;
  // Loops until ready, returning false when the state goes bad or the shared five-second deadline
  // passes; callers tell the two apart by checking the state again.
  auto waitFor = [&](auto ready, auto good) {
    while (!ready()) {
      if (!good()) return false;
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !iterate(left)) return false;
    }
    return true;
  };
  if (!waitFor([&] { return pa_context_get_state(context_) == PA_CONTEXT_READY; },
               [&] { return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); })) {
    throw fail(PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) ? "Timeout" : contextError());
  }
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_S16LE;
  spec.rate = kSampleRate;
  spec.channels = kChannels;
  stream_ = pa_stream_new(context_, streamName.c_str(), &spec, nullptr);
  pa_buffer_attr attr{};
  attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
  // A small fragment: with the default the server hands data over in seconds-long pieces.
  attr.fragsize = static_cast<uint32_t>(kBufferBytes);
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                    PA_STREAM_AUTO_TIMING_UPDATE);
  // A null stream from pa_stream_new also ends here, reported through the context's error.
  if (!stream_ || pa_stream_connect_record(stream_, "@DEFAULT_MONITOR@", &attr, flags) < 0) throw fail(contextError());
  if (!waitFor([&] { return pa_stream_get_state(stream_) == PA_STREAM_READY; },
               [&] { return PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)); })) {
    throw fail(PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) ? "Timeout" : contextError());
  }
}

PulseMonitorRecorder::~PulseMonitorRecorder() { release(); }

// Stream, context, then mainloop, each only if still held, so a second call does nothing more.
void PulseMonitorRecorder::release() {
  if (stream_) {
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }
  if (context_) {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  if (mainloop_) {
    pa_mainloop_free(mainloop_);
    mainloop_ = nullptr;
  }
}

std::string PulseMonitorRecorder::contextError() const {
  // With no context there is no error code to read, so a generic internal error is reported.
  return pa_strerror(context_ ? pa_context_errno(context_) : PA_ERR_INTERNAL);
}

bool PulseMonitorRecorder::iterate(std::chrono::microseconds limit) {
  // The limit becomes a poll timeout in microseconds, at most one second. A turn may return sooner
  // on any event, so callers loop.
  const int timeout = static_cast<int>(std::clamp<int64_t>(limit.count(), 0, 1'000'000));
  return pa_mainloop_prepare(mainloop_, timeout) >= 0 && pa_mainloop_poll(mainloop_) >= 0 &&
         pa_mainloop_dispatch(mainloop_) >= 0;
}

bool PulseMonitorRecorder::drainReadable() {
  while (true) {
    const size_t readable = pa_stream_readable_size(stream_);
    if (readable == static_cast<size_t>(-1)) return false;
    if (readable == 0) return true;
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream_, &data, &bytes) < 0) return false;
    if (bytes == 0) return true;
    if (data) {
      const auto* begin = static_cast<const uint8_t*>(data);
      pending_.insert(pending_.end(), begin, begin + bytes);
    } else {
      // Zero bytes keep the sample count equal to elapsed time across the hole.
      pending_.insert(pending_.end(), bytes, 0);  // a hole in the stream: silence
    }
    pa_stream_drop(stream_);
  }
}

// Returns waiting when the limit passes first, keeping pending_ so the next call carries on.
// Returns failed after recording the context's error in lastError_.
PulseMonitorRecorder::ReadResult PulseMonitorRecorder::read(std::chrono::milliseconds limit, SampleBuffer& out) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pending_.size() < kBufferBytes) {
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) || !drainReadable()) {
      lastError_ = contextError();
      return ReadResult::failed;
    }
    if (pending_.size() >= kBufferBytes) break;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ReadResult::waiting;
    if (!iterate(left)) {
      lastError_ = contextError();
      return ReadResult::failed;
    }
  }

  auto audio = std::make_shared<AudioData>();
  audio->format = SampleFormat::S16;
  audio->sampleRate = kSampleRate;
  audio->channels = kChannels;
  audio->frameCount = kFramesPerBuffer;
  // Exactly one buffer is cut; any surplus stays in pending_ for the next read.
  audio->bytes.assign(pending_.begin(), pending_.begin() + static_cast<long>(kBufferBytes));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(kBufferBytes));

  const int64_t readNs = nowNs();
  pa_usec_t latencyUs = 0;
  int negative = 0;
  // An unavailable or negative latency counts as zero.
  if (pa_stream_get_latency(stream_, &latencyUs, &negative) < 0 || negative) latencyUs = 0;
  // What is still pending was recorded after this buffer.
  const int64_t pendingNs = int64_t(pending_.size() / kBytesPerFrame) * 1'000'000'000 / kSampleRate;
  const int64_t bufferNs = int64_t{kFramesPerBuffer} * 1'000'000'000 / kSampleRate;
  // Timed by sample count from the anchor: the reported latency of a monitor
  // wanders while the sink drains what it rendered ahead, the sample count does not.
  int64_t start = anchorNs_ ? *anchorNs_ + framesRead_ * 1'000'000'000 / kSampleRate : 0;
  // How long after this buffer's last sample it is being read. Right after an anchor this equals
  // the latency used to set it.
  const int64_t lag = readNs - (start + bufferNs);
  // With an anchor lag of 40 ms, a later lag of 300 ms exceeds 40 + 250 ms and restarts the count.
  // A negative lag means the count ran ahead of the clock.
  if (!anchorNs_ || lag < 0 || lag > anchorLagNs_ + kMaxLagGrowthNs) {
    // First buffer, data lost, or a clock that ran ahead: start again from the
    // read time minus the latency.
    const int64_t latencyNs = static_cast<int64_t>(latencyUs) * 1000 + pendingNs;
    // The buffer ends latencyNs before the read, counting both the server's latency and the bytes
    // still pending.
    start = readNs - latencyNs - bufferNs;
    anchorNs_ = start;
    anchorLagNs_ = latencyNs;
    framesRead_ = 0;
  }
  // The next buffer starts right after this one on the count.
  framesRead_ += kFramesPerBuffer;

  out = SampleBuffer{};
  out.presentationTimeStamp = MediaTime::fromNanoseconds(start);
  out.duration = MediaTime::make(kFramesPerBuffer, kSampleRate);
  FormatDescription format;
  format.mediaType = FormatDescription::MediaType::audio;
  format.sampleRate = kSampleRate;
  format.channels = kChannels;
  out.formatDescription = format;
  out.audio = std::move(audio);
  return ReadResult::buffer;
}

}  // namespace vorlet
