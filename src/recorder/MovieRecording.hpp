#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/MovieWriter.hpp"
#include "platform/Platform.hpp"
#include "base/Tasks.hpp"
#include "recorder/AudioRecorder.hpp"
#include "recorder/RecorderWaits.hpp"
#include "recorder/RecordingDataDelegate.hpp"
#include "recorder/RecordingSessionState.hpp"

namespace vorlet {

// One movie file of a recorder manager: its writer, the timeline state all of
// the writer's feeders share, the real-time video track with its delegate when
// the manager feeds one, and the wait for the first frame. Each manager calls
// these steps in its own order.
class MovieRecording {
 public:
  MovieRecording(std::shared_ptr<MovieWriters> writers, std::shared_ptr<OutputFolder> folder, std::string name,
                 std::chrono::milliseconds firstFrameTimeLimit);

  bool canWrite() const { return writers_ != nullptr; }
  const std::string& path() const { return path_; }
  std::chrono::milliseconds firstFrameTimeLimit() const { return firstFrameTimeLimit_; }
  const std::shared_ptr<MovieWriter>& writer() const { return writer_; }
  const std::shared_ptr<RecordingSessionState>& sessionState() const { return sessionState_; }
  const std::shared_ptr<MovieWriterInput>& videoInput() const { return videoInput_; }
  const std::shared_ptr<RecordingDataDelegate>& videoDelegate() const { return videoDelegate_; }

  // A new writer for the movie in its folder and a new timeline state.
  void create();
  // A real-time video track fed by a delegate that starts the timeline.
  void addVideo(const std::string& name, const VideoOutputSettings& settings);
  // Starts the named microphone in a capture session of its own, into this movie.
  MicrophoneCapture startMicrophone(const std::shared_ptr<CaptureDevices>& captureDevices,
                                    const std::string& microphone);
  void startWriting() { startWritingOrThrow(*writer_, path_); }

  // Lets `feeder`'s samples through and, on the first call only, waits until
  // its first frame has started the timeline.
  template <typename Feeder>
  void startTimeline(Feeder& feeder, const std::string& what) {
    startTimelineOnce(feeder, firstFrame_, firstFrameTimeLimit_, what);
  }

  // Ends the timeline at the picture's end, when there is one. The sound lags
  // the picture by its source's latency and the writer cuts it there, so the
  // audio tracks get a bounded time to reach that end.
  std::optional<MediaTime> endTimeline(std::optional<MediaTime> end, const std::vector<TrackEnd>& audioEnds);
  // Completes the movie, or without an end discards it (no empty or broken
  // file is left) and throws "No frames were recorded". `stopCapture` runs
  // once the writer is done with, also when finishing fails.
  void finishOrDiscard(const std::optional<MediaTime>& end, const std::function<void()>& stopCapture);
  void cancel();

 private:
  const std::shared_ptr<MovieWriters> writers_;
  const std::shared_ptr<OutputFolder> folder_;
  const std::string name_;
  const std::string path_;
  const std::chrono::milliseconds firstFrameTimeLimit_;
  std::shared_ptr<MovieWriter> writer_;
  std::shared_ptr<RecordingSessionState> sessionState_;
  std::shared_ptr<MovieWriterInput> videoInput_;
  std::shared_ptr<RecordingDataDelegate> videoDelegate_;
  // Resumed by the first frame; present once the timeline was asked to start.
  std::shared_ptr<OneShot<Unit>> firstFrame_;
};

// The ends of those of `tracks` that exist, for MovieRecording::endTimeline().
template <typename... Tracks>
std::vector<TrackEnd> trackEndsOf(const std::shared_ptr<Tracks>&... tracks) {
  std::vector<TrackEnd> ends;
  ((tracks ? ends.push_back([tracks] { return tracks->endPts(); }) : void()), ...);
  return ends;
}

}  // namespace vorlet
