#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/MovieWriter.hpp"
#include "base/Tasks.hpp"

namespace vorlet {

// How long a recorder waits for a source's first frame before giving up.
inline constexpr std::chrono::milliseconds kFirstFrameTimeLimit{10'000};
// How long finishing a movie may take once its tracks have ended.
inline constexpr std::chrono::milliseconds kFinishWritingTimeLimit{30'000};

// How long a stop waits at most for the audio tracks to catch up with the
// video: sound reaches the writer later than the picture, by its source's
// latency, and stopping at once would cut off that last stretch.
inline constexpr std::chrono::milliseconds kAudioDrainTimeLimit{400};
// A track whose end has not moved for this long has no more to give (its
// source stopped or never started) and is not waited for.
inline constexpr std::chrono::milliseconds kAudioDrainStallLimit{150};

// Waits until each track's end (as `trackEnds` report them) has reached
// `end`, as long as that track keeps growing, and at most `limit`.
using TrackEnd = std::function<std::optional<MediaTime>()>;
void waitForTracksToReach(const std::vector<TrackEnd>& trackEnds, const MediaTime& end,
                          std::chrono::milliseconds limit = kAudioDrainTimeLimit,
                          std::chrono::milliseconds stallLimit = kAudioDrainStallLimit);

// Waits for a first-frame signal; throws "Timed out waiting for the first
// <what>" when the limit passes first.
void waitForFirstFrame(OneShot<Unit>& signal, std::chrono::milliseconds limit, const std::string& what);

// Lets a timeline-owning feeder's samples through and waits until its first
// sample has started the writer's timeline. The session-started callback
// fires once per writer, so only the first call waits: later calls return at
// once, or fail again when that first wait timed out.
template <typename Feeder>
void startTimelineOnce(Feeder& feeder, std::shared_ptr<OneShot<Unit>>& firstFrame, std::chrono::milliseconds limit,
                       const std::string& what) {
  if (firstFrame) {
    if (!firstFrame->isResumed()) throw std::runtime_error("Timed out waiting for the first " + what);
    return;
  }
  firstFrame = std::make_shared<OneShot<Unit>>();
  // Installed before the samples flow, or the first one could pass unseen.
  feeder.setOnSessionStarted([signal = firstFrame] { signal->resume(Unit{}); });
  feeder.start();
  waitForFirstFrame(*firstFrame, limit, what);
}

// Finishes the movie and waits for the writer's completion. Throws when the
// writer does not complete in time or ends in failure.
void finishWritingAndWait(MovieWriter& writer, const std::string& path,
                          std::chrono::milliseconds limit = kFinishWritingTimeLimit);

// Starts writing; throws the writer's reason (naming the file) when it cannot.
void startWritingOrThrow(MovieWriter& writer, const std::string& path);

}  // namespace vorlet
