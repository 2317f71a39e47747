#pragma once
#include <cstddef>
#include <deque>
#include <vector>

#include "platform/SampleBuffer.hpp"
#include "recorder/RecordingSessionState.hpp"

namespace vorlet {

// The latest sound buffers that came in before the writer's timeline
// started. The timeline starts when the first picture reaches the writer,
// some milliseconds after it was taken, and sound is delivered ahead of when
// it is heard: the buffer holding the timeline's first moment has often come
// already and would otherwise be lost as silence at the track's start. The
// writer cuts what lies before the start. Used by one feeding thread.
class PreSessionBuffers {
 public:
  void hold(const SampleBuffer& buffer) {
    held_.push_back(buffer);
    if (held_.size() > kKept) held_.pop_front();
  }
  // Everything held, oldest first; holds nothing afterwards.
  std::vector<SampleBuffer> take() {
    std::vector<SampleBuffer> out(held_.begin(), held_.end());
    held_.clear();
    return out;
  }

  // 100 ms of 20 ms buffers: more than a picture takes to reach the writer.
  static constexpr size_t kKept = 5;

 private:
  std::deque<SampleBuffer> held_;
};

// The one rule for the start of every audio track (system audio and
// microphones alike): the track begins at the timeline's start, with the
// sound that was there at that moment, held from before the start when it
// came early, and with silence up to the first sound when the source had
// sent nothing for that moment (a source whose first data come late). Used
// by one feeding thread.
class AudioTrackStart {
 public:
  // Takes every valid buffer of the track; returns what to append now, in
  // order (nothing while the timeline has not started).
  std::vector<SampleBuffer> admit(const SampleBuffer& buffer, const RecordingSessionState& state);
  // A buffer that came while the track is still held back (before any start).
  void hold(const SampleBuffer& buffer) {
    if (!begun_) held_.hold(buffer);
  }

  // A gap at the start shorter than this is left to the writer.
  static constexpr int64_t kLeadingGapNs = 2'000'000;

 private:
  PreSessionBuffers held_;
  bool begun_ = false;
};

// Silence in `like`'s format from `from` up to `like`'s start; nothing when
// `like` carries no sound or starts at or before `from`.
std::optional<SampleBuffer> silenceBefore(const SampleBuffer& like, const MediaTime& from);

}  // namespace vorlet
