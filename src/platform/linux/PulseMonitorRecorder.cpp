#include "platform/linux/PulseMonitorRecorder.hpp"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace vorlet {

namespace {
constexpr int kBytesPerFrame = PulseMonitorRecorder::kChannels * 2;
// Sample-count timing starts again when buffers arrive this much later than
// at the anchor: data was lost (an overrun, a suspended sink).
constexpr int64_t kMaxLagGrowthNs = 250'000'000;
}  // namespace

PulseMonitorRecorder::PulseMonitorRecorder(const std::string& streamName) {
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_S16LE;
  spec.rate = kSampleRate;
  spec.channels = kChannels;
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
  // A small fragment: with the default an idle null sink holds the first data back for ~2 s.
  attr.fragsize = kFramesPerBuffer * kBytesPerFrame;
  int error = 0;
  stream_ = pa_simple_new(nullptr, "vorlet-agent", PA_STREAM_RECORD, "@DEFAULT_MONITOR@", streamName.c_str(), &spec,
                          nullptr, &attr, &error);
  if (!stream_) throw std::runtime_error(std::string("Cannot record the system audio: ") + pa_strerror(error));
}

PulseMonitorRecorder::~PulseMonitorRecorder() {
  if (stream_) pa_simple_free(stream_);
}

std::optional<SampleBuffer> PulseMonitorRecorder::read() {
  auto audio = std::make_shared<AudioData>();
  audio->format = SampleFormat::S16;
  audio->sampleRate = kSampleRate;
  audio->channels = kChannels;
  audio->frameCount = kFramesPerBuffer;
  audio->bytes.resize(static_cast<size_t>(kFramesPerBuffer) * kBytesPerFrame);
  int error = 0;
  if (pa_simple_read(stream_, audio->bytes.data(), audio->bytes.size(), &error) < 0) {
    lastError_ = pa_strerror(error);
    return std::nullopt;
  }
  const int64_t readNs = monotonicNow().convertScale(1'000'000'000).value;
  const pa_usec_t latencyUs = pa_simple_get_latency(stream_, &error);
  const int64_t bufferNs = int64_t{kFramesPerBuffer} * 1'000'000'000 / kSampleRate;
  // Timed by sample count from the anchor: the reported latency of a monitor
  // wanders while the sink drains what it rendered ahead, the sample count does not.
  int64_t start = anchorNs_ ? *anchorNs_ + framesRead_ * 1'000'000'000 / kSampleRate : 0;
  const int64_t lag = readNs - (start + bufferNs);
  if (!anchorNs_ || lag < 0 || lag > anchorLagNs_ + kMaxLagGrowthNs) {
    // First buffer, data lost in an overrun, or a clock that ran ahead: start
    // again from the read time minus the latency.
    const int64_t latencyNs = std::max<int64_t>(0, static_cast<int64_t>(latencyUs) * 1000);
    start = readNs - latencyNs - bufferNs;
    anchorNs_ = start;
    anchorLagNs_ = latencyNs;
    framesRead_ = 0;
  }
  framesRead_ += kFramesPerBuffer;

  SampleBuffer buffer;
  buffer.presentationTimeStamp = MediaTime::fromNanoseconds(start);
  buffer.duration = MediaTime::make(kFramesPerBuffer, kSampleRate);
  FormatDescription format;
  format.mediaType = FormatDescription::MediaType::audio;
  format.sampleRate = kSampleRate;
  format.channels = kChannels;
  buffer.formatDescription = format;
  buffer.audio = std::move(audio);
  return buffer;
}

}  // namespace vorlet
