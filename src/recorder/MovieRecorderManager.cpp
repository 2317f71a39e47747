#include "recorder/MovieRecorderManager.hpp"

#include <stdexcept>

namespace vorlet {

MovieRecorderManager::MovieRecorderManager(std::shared_ptr<MovieWriters> writers, std::shared_ptr<OutputFolder> folder,
                                           std::string name, std::chrono::milliseconds firstFrameTimeLimit,
                                           std::string kind)
    : movie_(std::move(writers), std::move(folder), std::move(name), firstFrameTimeLimit), kind_(std::move(kind)) {}

std::optional<MediaTime> MovieRecorderManager::videoStartPts() const {
  const auto& delegate = movie_.videoDelegate();
  return delegate ? delegate->startPts() : std::nullopt;
}

std::optional<MediaTime> MovieRecorderManager::videoEndPts() const {
  const auto& delegate = movie_.videoDelegate();
  return delegate ? delegate->endPts() : std::nullopt;
}

void MovieRecorderManager::requireWarmedUp() const {
  if (!warmedUp_) throw std::logic_error("The " + kind_ + " recorder is not warmed up");
}

}  // namespace vorlet
