#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/MediaTime.hpp"
#include "recorder/MovieRecording.hpp"

namespace vorlet {

// What the recorder managers share around their one movie: the writer and
// timeline they expose, the capture-clock times of the video written, and the
// rule that start() and stop() come only after a successful warmup().
class MovieRecorderManager {
 public:
  virtual ~MovieRecorderManager() = default;

  std::shared_ptr<MovieWriter> assetWriter() const { return movie_.writer(); }
  std::shared_ptr<RecordingSessionState> sessionState() const { return movie_.sessionState(); }

  // Seconds on the capture clock of the first video frame written and of the
  // end of the last one; absent until they exist.
  std::optional<double> startUptime() const { return secondsOf(videoStartPts()); }
  std::optional<double> endUptime() const { return secondsOf(videoEndPts()); }

 protected:
  // `kind` names the recorder in the error of a step taken before warmup().
  MovieRecorderManager(std::shared_ptr<MovieWriters> writers, std::shared_ptr<OutputFolder> folder, std::string name,
                       std::chrono::milliseconds firstFrameTimeLimit, std::string kind);

  // The times of the real-time video track's delegate, by default.
  virtual std::optional<MediaTime> videoStartPts() const;
  virtual std::optional<MediaTime> videoEndPts() const;

  void requireWarmedUp() const;
  void markWarmedUp() { warmedUp_ = true; }

  MovieRecording movie_;

 private:
  const std::string kind_;
  bool warmedUp_ = false;
};

}  // namespace vorlet
