/*
 * Couples one producer-facing sample queue with one encoder thread per track. `append` copies a
 * sample into a bounded deque under `queueMutex_`, and `run()` pops samples and passes them to the
 * encoder, calling `idle()` when none came within `kIdleTick`. `stopThread` sets `ending_`: finish
 * lets the thread drain the queue and then call the encoder's `finish()`, while abandon clears the
 * queue so the thread returns at once. `open` must come before `startEncoding`.
 */
#include "platform/linux/ffmpeg/FFmpegWriterInput.hpp"

#include <chrono>
#include <optional>
#include <stdexcept>

#include "io/StderrLine.hpp"
#include "platform/Tasks.hpp"
#include "platform/linux/ffmpeg/MovieWriterState.hpp"

namespace vorlet {

namespace {

// How often a track without samples is told so.
constexpr std::chrono::milliseconds kIdleTick{100};

}  // namespace

FFmpegWriterInput::FFmpegWriterInput(std::unique_ptr<FFmpegTrackEncoder> encoder, size_t capacity,
                                     std::shared_ptr<MovieWriterState> state, std::string threadName)
    : encoder_(std::move(encoder)), capacity_(capacity), state_(std::move(state)), threadName_(std::move(threadName)) {}

FFmpegWriterInput::~FFmpegWriterInput() { stopThread(Ending::abandon); }

bool FFmpegWriterInput::acceptsLocked() const {
  // Refused after `markAsFinished`, when the writer is not writing, once an ending is set, before
  // the thread exists, or when the queue holds `capacity_` samples.
  return !finished_.load() && state_->status() == MovieWriterStatus::writing && ending_ == Ending::none &&
         thread_.joinable() && queue_.size() < capacity_;
}

bool FFmpegWriterInput::isReadyForMoreMediaData() const {
  MutexLock lock(queueMutex_);
  return acceptsLocked();
}

bool FFmpegWriterInput::append(const SampleBuffer& buffer) {
  {
    MutexLock lock(queueMutex_);
    if (!acceptsLocked()) return false;
    queue_.push_back(buffer);
  }
  queueChanged_.notify_one();
  return true;
}

void FFmpegWriterInput::markAsFinished() { finished_.store(true); }

void FFmpegWriterInput::open(FFmpegMovieFile& file) {
  // The codec starts its helper threads while it opens.
  ScopedThreadName helpers(threadName_ + "-lib");
  encoder_->open(file);
}

void FFmpegWriterInput::startEncoding() {
  MutexLock lock(queueMutex_);
  // The thread starts only once and never again after an ending was set.
  if (thread_.joinable() || ending_ != Ending::none) return;
  thread_ = std::thread([this] { run(); });
}

void FFmpegWriterInput::finishEncoding() { stopThread(Ending::finish); }

void FFmpegWriterInput::abandonEncoding() { stopThread(Ending::abandon); }

void FFmpegWriterInput::stopThread(Ending ending) {
  std::thread thread;
  {
    MutexLock lock(queueMutex_);
    // Abandon overrides finish, but finish never overrides abandon. The thread is moved out, so a
    // second call finds nothing to join, and it is joined outside the lock because `run()` needs
    // `queueMutex_`.
    if (ending_ == Ending::none || ending == Ending::abandon) ending_ = ending;
    if (ending == Ending::abandon) queue_.clear();
    thread = std::move(thread_);
  }
  queueChanged_.notify_all();
  if (thread.joinable()) thread.join();
}

void FFmpegWriterInput::run() {
  nameCurrentThread(threadName_);
  bool failed = false;
  while (true) {
    std::optional<SampleBuffer> sample;
    {
      MutexLock lock(queueMutex_);
      // Waits at most `kIdleTick`; waking to an empty queue leads to `idle()` below.
      if (queue_.empty() && ending_ == Ending::none) lock.waitFor(queueChanged_, kIdleTick);
      if (ending_ == Ending::abandon) return;
      if (queue_.empty() && ending_ == Ending::finish) break;  // finishing and drained
      if (!queue_.empty()) {
        sample = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    // After a failure the queue is still drained, so a finish can end the loop, but nothing is
    // encoded.
    if (failed) continue;
    try {
      if (sample) {
        encoder_->encode(*sample);
      } else {
        // Nothing came: a still screen goes on in the track all the same.
        encoder_->idle();
      }
    } catch (const std::exception& e) {
      failed = true;
      // Said now, while the recording goes on (a full disk, say), not only
      // when it is stopped.
      if (state_->fail(e.what())) writeStderrLine(e.what());
    }
  }
  // A failed track skips `finish()`, so its codec is not drained.
  if (failed) return;
  try {
    encoder_->finish();
  } catch (const std::exception& e) {
    state_->fail(e.what());
  }
}

}  // namespace vorlet
