#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "io/OutputFolder.hpp"
#include "platform/MediaTime.hpp"
#include "platform/SampleBuffer.hpp"

namespace vorlet {

// Output settings of a video track (H.264).
struct VideoOutputSettings {
  double width = 0;   // pixels, unrounded as the caller computed them
  double height = 0;
  bool aspectFill = false;  // scale to cover, cropping the centre; never stretch
  // Not read: every video track is Baseline with an automatic level, the only profile asked for.
  std::string profileLevel = "H264BaselineAutoLevel";
};

// Output settings of an audio track (AAC).
struct AudioOutputSettings {
  double sampleRate = 48000;
  int channels = 2;
  std::optional<int> bitRate;       // bits per second
  std::optional<int> audioQuality;  // 0..127, 96 = high
};

enum class MovieWriterStatus { unknown, writing, completed, failed, cancelled };

// One track of a movie writer. Thread-safe: capture queues append while the
// owner marks it finished.
class MovieWriterInput {
 public:
  virtual ~MovieWriterInput() = default;
  // Nothing to set: every input acts as a real-time one, dropping rather than waiting when full.
  void setExpectsMediaDataInRealTime(bool) {}
  // False while the track's queue is full; the caller then drops the sample.
  virtual bool isReadyForMoreMediaData() const = 0;
  // Never blocks on encoding. Returns false when the sample was not taken.
  virtual bool append(const SampleBuffer& buffer) = 0;
  virtual void markAsFinished() = 0;
  // Samples taken but then left out of the track (one whose time does not
  // follow the previous one's).
  virtual uint64_t leftOutCount() const { return 0; }
};

// A QuickTime movie being written to one file. Created (the file opened) by a
// MovieWriters factory; inputs added before startWriting() become the tracks
// in the order they were added.
class MovieWriter {
 public:
  virtual ~MovieWriter() = default;
  virtual std::shared_ptr<MovieWriterInput> addVideoInput(const VideoOutputSettings& settings) = 0;
  virtual std::shared_ptr<MovieWriterInput> addAudioInput(const AudioOutputSettings& settings) = 0;
  // Returns false (and status becomes failed) when writing cannot begin.
  virtual bool startWriting() = 0;
  virtual MovieWriterStatus status() const = 0;
  virtual std::string errorDescription() const = 0;
  virtual void startSession(const MediaTime& sourceTime) = 0;
  virtual void endSession(const MediaTime& sourceTime) = 0;
  // Completes the file on a thread of the writer's (on the caller's when no
  // thread can be started) and then calls completion (exactly once, from
  // any thread).
  virtual void finishWriting(std::function<void()> completion) = 0;
  // Abandons the movie. A movie that holds no video frame yet leaves no
  // file behind; one that does is kept as far as it was written.
  virtual void cancelWriting() = 0;
};

class MovieWriterError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class MovieWriters {
 public:
  virtual ~MovieWriters() = default;
  // Opens a new QuickTime movie at path. Throws MovieWriterError naming the
  // file and the reason ("Cannot create <path>: <reason>").
  virtual std::shared_ptr<MovieWriter> create(const std::string& path) = 0;
  // Opens a new movie `name` in an open output folder: created there
  // exclusively, never through a link. Throws as create(path) does.
  virtual std::shared_ptr<MovieWriter> create(const std::shared_ptr<OutputFolder>& folder, const std::string& name) {
    return create(folder->pathOf(name));
  }
};

}  // namespace vorlet
