#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/MovieWriter.hpp"
#include "platform/ThreadSafety.hpp"

namespace vorlet {

class FFmpegMovieFile;
class FFmpegTrackEncoder;
class FFmpegWriterInput;
class MovieTimeline;
class MovieWriterState;

// A QuickTime movie written with FFmpeg: H.264 and AAC tracks in the order
// their inputs were added. The file is created when the writer is. Unless
// writing completes, it is removed again (on cancel, failure or release)
// while it holds no video frame; once it does, it is kept as far as it was
// written (see FFmpegMovieFile).
class FFmpegMovieWriter : public MovieWriter {
 public:
  // Creates `name` in the folder. Throws MovieWriterError
  // "Cannot create <path>: <reason>".
  FFmpegMovieWriter(std::shared_ptr<OutputFolder> folder, const std::string& name);
  ~FFmpegMovieWriter() override;
  FFmpegMovieWriter(const FFmpegMovieWriter&) = delete;
  FFmpegMovieWriter& operator=(const FFmpegMovieWriter&) = delete;

  std::shared_ptr<MovieWriterInput> addVideoInput(const VideoOutputSettings& settings) override;
  std::shared_ptr<MovieWriterInput> addAudioInput(const AudioOutputSettings& settings) override;
  bool startWriting() override;
  MovieWriterStatus status() const override;
  std::string errorDescription() const override;
  void startSession(const MediaTime& sourceTime) override;
  void endSession(const MediaTime& sourceTime) override;
  void finishWriting(std::function<void()> completion) override;
  void cancelWriting() override;

 private:
  // Inputs become tracks in the order they are added.
  std::shared_ptr<MovieWriterInput> addInput(std::unique_ptr<FFmpegTrackEncoder> encoder, size_t capacity);
  void complete() REQUIRES(lifecycleMutex_);
  void abandon() REQUIRES(lifecycleMutex_);

  const std::shared_ptr<MovieWriterState> state_;
  const std::shared_ptr<MovieTimeline> timeline_;
  // Start of this movie's thread names: the file name without extension, cut
  // so a suffix fits ("camera" -> "camera-enc0", "camera-finish").
  const std::string threadPrefix_;
  Mutex lifecycleMutex_;
  std::unique_ptr<FFmpegMovieFile> file_ GUARDED_BY(lifecycleMutex_);
  std::vector<std::shared_ptr<FFmpegWriterInput>> inputs_ GUARDED_BY(lifecycleMutex_);
  std::thread finisher_ GUARDED_BY(lifecycleMutex_);
  bool finishing_ GUARDED_BY(lifecycleMutex_) = false;
};

class FFmpegMovieWriters : public MovieWriters {
 public:
  FFmpegMovieWriters();
  // The folder of `path` is opened for this movie alone.
  std::shared_ptr<MovieWriter> create(const std::string& path) override;
  std::shared_ptr<MovieWriter> create(const std::shared_ptr<OutputFolder>& folder, const std::string& name) override;
};

}  // namespace vorlet
