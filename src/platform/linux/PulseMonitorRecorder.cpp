#include "platform/linux/PulseMonitorRecorder.hpp"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <cstdlib>
#include <stdexcept>

namespace vorlet {

namespace {
constexpr int kBytesPerFrame = PulseMonitorRecorder::kChannels * 2;
// Sample-count timing is re-anchored when it drifts this far from the
// latency-corrected read time (data lost in an overrun, a suspended sink).
constexpr int64_t kMaxDriftNs = 100'000'000;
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
  const int64_t measuredStart = readNs - static_cast<int64_t>(latencyUs) * 1000 - bufferNs;
  int64_t start = anchorNs_ ? *anchorNs_ + framesRead_ * 1'000'000'000 / kSampleRate : measuredStart;
  if (!anchorNs_ || std::llabs(start - measuredStart) > kMaxDriftNs) {
    anchorNs_ = measuredStart;
    framesRead_ = 0;
    start = measuredStart;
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
