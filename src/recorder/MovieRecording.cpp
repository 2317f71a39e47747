/*
 * Drives one movie file through its writer. create() makes the writer and a fresh timeline state,
 * and addVideo() and startMicrophone() attach feeders that share both. startWriting() and
 * startTimeline() get samples flowing, then endTimeline() and finishOrDiscard() close or discard
 * the file. create() has to come before the steps that use writer_; cancel() is the only one that
 * checks for its absence.
 */
#include "recorder/MovieRecording.hpp"

#include <stdexcept>

namespace vorlet {

MovieRecording::MovieRecording(std::shared_ptr<MovieWriters> writers, std::shared_ptr<OutputFolder> folder,
                               std::string name, std::chrono::milliseconds firstFrameTimeLimit)
    : writers_(std::move(writers)),
      folder_(std::move(folder)),
      name_(std::move(name)),
      path_(folder_->pathOf(name_)),
      firstFrameTimeLimit_(firstFrameTimeLimit) {}

void MovieRecording::create() {
  writer_ = writers_->create(folder_, name_);
  // Each writer gets its own state, since the started flag is set once and never cleared.
  sessionState_ = std::make_shared<RecordingSessionState>();
}

void MovieRecording::addVideo(const std::string& name, const VideoOutputSettings& settings) {
  videoInput_ = writer_->addVideoInput(settings);
  videoInput_->setExpectsMediaDataInRealTime(true);
  videoDelegate_ = std::make_shared<RecordingDataDelegate>(name, videoInput_, writer_, sessionState_,
                                                           /*shouldStartSession=*/true);
}

MicrophoneCapture MovieRecording::startMicrophone(const std::shared_ptr<CaptureDevices>& captureDevices,
                                                  const std::string& microphone) {
  return startMicrophoneSession(captureDevices, microphone, writer_, sessionState_);
}

std::optional<MediaTime> MovieRecording::endTimeline(std::optional<MediaTime> end,
                                                     const std::vector<TrackEnd>& audioEnds) {
  if (end) {
    writer_->endSession(*end);
    waitForTracksToReach(audioEnds, *end);
  }
  return end;
}

void MovieRecording::finishOrDiscard(const std::optional<MediaTime>& end, const std::function<void()>& stopCapture) {
  if (!end) {
    writer_->cancelWriting();
    stopCapture();
    if (videoInput_) videoInput_->markAsFinished();
    throw std::runtime_error("No frames were recorded");
  }
  try {
    finishWritingAndWait(*writer_, path_);
  } catch (...) {
    // Capture is stopped before the failure propagates, so a failed finish does not leave its
    // sources running.
    stopCapture();
    throw;
  }
  stopCapture();
  if (videoInput_) videoInput_->markAsFinished();
}

void MovieRecording::cancel() {
  if (writer_) writer_->cancelWriting();
}

}  // namespace vorlet
