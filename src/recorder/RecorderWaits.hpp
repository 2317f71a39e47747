#pragma once
#include <chrono>
#include <memory>
#include <string>

#include "platform/MovieWriter.hpp"
#include "platform/Tasks.hpp"

namespace vorlet {

// How long a recorder waits for a source's first frame before giving up.
inline constexpr std::chrono::milliseconds kFirstFrameTimeLimit{10'000};
// How long finishing a movie may take once its tracks have ended.
inline constexpr std::chrono::milliseconds kFinishWritingTimeLimit{30'000};

// Waits for a first-frame signal; throws "Timed out waiting for the first
// <what>" when the limit passes first.
void waitForFirstFrame(OneShot<Unit>& signal, std::chrono::milliseconds limit, const std::string& what);

// Finishes the movie and waits for the writer's completion. Throws when the
// writer does not complete in time or ends in failure.
void finishWritingAndWait(MovieWriter& writer, const std::string& path,
                          std::chrono::milliseconds limit = kFinishWritingTimeLimit);

// Starts writing; throws the writer's reason (naming the file) when it cannot.
void startWritingOrThrow(MovieWriter& writer, const std::string& path);

}  // namespace vorlet
