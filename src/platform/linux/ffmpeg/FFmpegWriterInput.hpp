#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/MovieWriter.hpp"
#include "base/ThreadSafety.hpp"
#include "platform/linux/ffmpeg/FFmpegTrackEncoder.hpp"

namespace vorlet {

class FFmpegMovieFile;
class MovieWriterState;

// One track of an FFmpeg movie writer: appended samples wait in a bounded
// queue that the track's own encoder thread drains, so capture queues never
// wait for encoding. A full queue makes the input not ready and the caller
// drops the sample.
class FFmpegWriterInput : public MovieWriterInput {
 public:
  // threadName names the encoder thread; the codec's own helper threads get
  // it with "-lib" appended.
  FFmpegWriterInput(std::unique_ptr<FFmpegTrackEncoder> encoder, size_t capacity,
                    std::shared_ptr<MovieWriterState> state, std::string threadName = "movie-encoder");
  ~FFmpegWriterInput() override;

  bool isReadyForMoreMediaData() const override;
  bool append(const SampleBuffer& buffer) override;
  void markAsFinished() override;
  uint64_t leftOutCount() const override { return encoder_->leftOut(); }

  // Writer side: opens the track in the file (before its header) ...
  void open(FFmpegMovieFile& file);
  // ... starts the encoder thread ...
  void startEncoding();
  // ... and either encodes what is queued, ends the track and stops the
  // thread, or drops what is queued and stops it. Both wait for the thread.
  void finishEncoding();
  void abandonEncoding();

 private:
  enum class Ending { none, finish, abandon };
  void run();
  void stopThread(Ending ending) EXCLUDES(queueMutex_);
  // Whether append() would take a buffer now.
  bool acceptsLocked() const REQUIRES(queueMutex_);

  const std::unique_ptr<FFmpegTrackEncoder> encoder_;
  const size_t capacity_;
  const std::shared_ptr<MovieWriterState> state_;
  const std::string threadName_;
  std::atomic<bool> finished_{false};
  mutable Mutex queueMutex_;
  std::condition_variable queueChanged_;
  std::deque<SampleBuffer> queue_ GUARDED_BY(queueMutex_);
  Ending ending_ GUARDED_BY(queueMutex_) = Ending::none;
  std::thread thread_ GUARDED_BY(queueMutex_);
};

}  // namespace vorlet
