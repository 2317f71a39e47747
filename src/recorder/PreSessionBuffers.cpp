/*
 * Starts each audio track at the writer's timeline start. admit() keeps buffers back until the
 * shared state says the timeline began, then releases the held ones plus the current buffer. It
 * drops those that end by the start time and pads a leading gap longer than kLeadingGapNs with
 * zeroed samples.
 */
#include "recorder/PreSessionBuffers.hpp"

namespace vorlet {

namespace {

int64_t nanosecondsOf(const MediaTime& time) { return time.convertScale(1'000'000'000).value; }

}  // namespace

std::optional<SampleBuffer> silenceBefore(const SampleBuffer& like, const MediaTime& from) {
  if (!like.audio || like.audio->sampleRate <= 0 || like.audio->channels <= 0) return std::nullopt;
  if (!like.presentationTimeStamp.isValid() || !from.isValid()) return std::nullopt;
  const int64_t gapNs = nanosecondsOf(like.presentationTimeStamp) - nanosecondsOf(from);
  const int rate = like.audio->sampleRate;
  // Whole seconds and the remainder are scaled apart, so gapNs is never multiplied by the rate in
  // one product: a 1.5 s gap at 48000 Hz gives 48000 + 24000 = 72000 frames.
  const int64_t frames = gapNs / 1'000'000'000 * rate + gapNs % 1'000'000'000 * rate / 1'000'000'000;
  if (frames <= 0) return std::nullopt;
  const size_t bytesPerSample = like.audio->format == SampleFormat::F32 ? 4 : 2;
  auto audio = std::make_shared<AudioData>();
  audio->format = like.audio->format;
  audio->sampleRate = rate;
  audio->channels = like.audio->channels;
  audio->frameCount = frames;
  audio->bytes.assign(static_cast<size_t>(frames) * static_cast<size_t>(like.audio->channels) * bytesPerSample, 0);
  SampleBuffer silence;
  silence.duration = MediaTime::make(frames, rate);
  // Ends where the sound begins.
  silence.presentationTimeStamp = like.presentationTimeStamp - silence.duration;
  silence.formatDescription = like.formatDescription;
  silence.audio = std::move(audio);
  return silence;
}

std::vector<SampleBuffer> AudioTrackStart::admit(const SampleBuffer& buffer, const RecordingSessionState& state) {
  if (begun_) return {buffer};
  if (!state.sessionStarted()) {
    held_.hold(buffer);
    return {};
  }
  begun_ = true;
  std::vector<SampleBuffer> out = held_.take();
  out.push_back(buffer);
  const std::optional<MediaTime> start = state.startTime();
  if (!start) return out;
  // What ends before the timeline's start is outside the track.
  size_t first = 0;
  // Stopping one short of the last keeps the current buffer, so out.front() below is valid; with a
  // start at 100 ms, buffers ending at 80 and 100 ms are dropped.
  while (first + 1 < out.size() && compare(out[first].presentationTimeStamp + out[first].duration, *start) <= 0) {
    ++first;
  }
  out.erase(out.begin(), out.begin() + static_cast<long>(first));
  const int64_t gapNs = nanosecondsOf(out.front().presentationTimeStamp) - nanosecondsOf(*start);
  if (gapNs > kLeadingGapNs) {
    if (auto silence = silenceBefore(out.front(), *start)) out.insert(out.begin(), *silence);
  }
  return out;
}

}  // namespace vorlet
