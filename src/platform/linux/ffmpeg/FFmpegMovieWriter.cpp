/*
 * Writes one movie file through per-track encoder inputs, with `lifecycleMutex_` guarding the
 * file, the input list and the finishing thread. The file exists from construction. `startWriting`
 * opens every input against the file, writes the header, moves the shared state from unknown to
 * writing and only then starts each input's encoder thread. `finishWriting` runs `complete()` on
 * its own thread: it drains the inputs, checks that video was written and finalises the file.
 * Cancelling, failing or destroying the writer goes through `abandon()` instead.
 */
#include "platform/linux/ffmpeg/FFmpegMovieWriter.hpp"

#include <stdexcept>

#include "platform/Tasks.hpp"
#include "platform/linux/ffmpeg/FFmpegAudioEncoder.hpp"
#include "platform/linux/ffmpeg/FFmpegMovieFile.hpp"
#include "platform/linux/ffmpeg/FFmpegVideoEncoder.hpp"
#include "platform/linux/ffmpeg/FFmpegWriterInput.hpp"
#include "platform/linux/ffmpeg/MovieTimeline.hpp"
#include "platform/linux/ffmpeg/MovieWriterState.hpp"

extern "C" {
#include <libavutil/log.h>
}

namespace vorlet {

namespace {

// Queued samples per track before the track reports it is not ready: about
// a quarter second of 30 fps video, and a second or more of audio buffers.
constexpr size_t kVideoQueueCapacity = 8;
constexpr size_t kAudioQueueCapacity = 64;

// Keeps the text after the last slash (with no slash, npos + 1 wraps to 0, so the whole string) up
// to the first dot, at most six characters: "out/camera.mov" gives "camera", "screen-capture.mp4"
// gives "screen".
std::string threadPrefixFor(const std::string& path) {
  std::string stem = path.substr(path.find_last_of('/') + 1);
  stem = stem.substr(0, stem.find('.'));
  return stem.substr(0, 6);
}

}  // namespace

FFmpegMovieWriter::FFmpegMovieWriter(std::shared_ptr<OutputFolder> folder, const std::string& name)
    : state_(std::make_shared<MovieWriterState>()),
      timeline_(std::make_shared<MovieTimeline>()),
      threadPrefix_(threadPrefixFor(name)),
      file_(std::make_unique<FFmpegMovieFile>(std::move(folder), name)) {}

FFmpegMovieWriter::~FFmpegMovieWriter() {
  // The finishing thread is taken out under the lock but joined without it, because that thread
  // locks `lifecycleMutex_` itself to run `complete()`.
  std::thread finisher;
  {
    MutexLock lock(lifecycleMutex_);
    finisher = std::move(finisher_);
  }
  // The completion may drop the last reference on the finishing thread.
  joinUnlessCurrent(finisher);
  MutexLock lock(lifecycleMutex_);
  // After a successful `complete()` both `inputs_` and `file_` are empty, so this leaves a
  // completed movie untouched.
  abandon();
}

std::shared_ptr<MovieWriterInput> FFmpegMovieWriter::addVideoInput(const VideoOutputSettings& settings) {
  return addInput(std::make_unique<FFmpegVideoEncoder>(settings, timeline_), kVideoQueueCapacity);
}

std::shared_ptr<MovieWriterInput> FFmpegMovieWriter::addAudioInput(const AudioOutputSettings& settings) {
  return addInput(std::make_unique<FFmpegAudioEncoder>(settings, timeline_), kAudioQueueCapacity);
}

std::shared_ptr<MovieWriterInput> FFmpegMovieWriter::addInput(std::unique_ptr<FFmpegTrackEncoder> encoder,
                                                              size_t capacity) {
  MutexLock lock(lifecycleMutex_);
  auto input = std::make_shared<FFmpegWriterInput>(std::move(encoder), capacity, state_,
                                                   threadPrefix_ + "-enc" + std::to_string(inputs_.size()));
  // Once writing has started or ended, the input is handed back untracked: it is never opened and
  // never gets a thread, so it accepts no samples.
  if (state_->status() == MovieWriterStatus::unknown) inputs_.push_back(input);
  return input;
}

bool FFmpegMovieWriter::startWriting() {
  MutexLock lock(lifecycleMutex_);
  // A second call, or a call after cancelling, returns false; `file_` is null once abandoned.
  if (state_->status() != MovieWriterStatus::unknown || !file_) return false;
  try {
    for (auto& input : inputs_) input->open(*file_);
    file_->writeHeader();
  } catch (const std::exception& e) {
    state_->fail(e.what());
    abandon();
    return false;
  }
  // The status must read writing before any encoder thread starts, since inputs accept samples
  // only while it does. If the transition is refused, no thread is started.
  if (!state_->transition(MovieWriterStatus::unknown, MovieWriterStatus::writing)) return false;
  for (auto& input : inputs_) input->startEncoding();
  return true;
}

MovieWriterStatus FFmpegMovieWriter::status() const { return state_->status(); }

std::string FFmpegMovieWriter::errorDescription() const { return state_->errorDescription(); }

void FFmpegMovieWriter::startSession(const MediaTime& sourceTime) { timeline_->setStart(sourceTime); }

void FFmpegMovieWriter::endSession(const MediaTime& sourceTime) { timeline_->setEnd(sourceTime); }

void FFmpegMovieWriter::finishWriting(std::function<void()> completion) {
  {
    MutexLock lock(lifecycleMutex_);
    // `finishing_` is never reset, so a later call returns without calling its completion.
    if (finishing_) return;  // completion belongs to the first call
    finishing_ = true;
    try {
      // The lambda takes the lock itself, so `complete()` cannot overlap `cancelWriting` or the
      // destructor. The completion runs after the lock is released, so it may call back into the
      // writer.
      finisher_ = std::thread([this, completion] {
        nameCurrentThread(threadPrefix_ + "-finish");
        {
          MutexLock lock(lifecycleMutex_);
          complete();
        }
        if (completion) completion();
      });
      return;
    } catch (const std::exception&) {
      // No thread to be had (a process limit): the movie is finished here,
      // the caller waits for it anyway.
      complete();
    }
  }
  // Reached only when the thread could not be created; `complete()` already ran above, still under
  // the lock.
  if (completion) completion();
}

void FFmpegMovieWriter::complete() {
  // A cancelled or failed writer is abandoned rather than completed.
  if (state_->status() != MovieWriterStatus::writing) {
    abandon();
    return;
  }
  for (auto& input : inputs_) input->finishEncoding();
  // Checked again because an encoder thread may fail while draining its queue or finishing its
  // codec.
  if (state_->status() != MovieWriterStatus::writing) {
    abandon();
    return;
  }
  // A movie whose file holds no video packet counts as a failure, even if audio was written.
  if (file_->videoPacketsWritten() == 0) {
    state_->fail("No frames were recorded");
    abandon();
    return;
  }
  try {
    file_->complete();
  } catch (const std::exception& e) {
    state_->fail(e.what());
    abandon();
    return;
  }
  // Clearing the inputs and the file after completing makes any later `abandon()` a no-op.
  state_->transition(MovieWriterStatus::writing, MovieWriterStatus::completed);
  inputs_.clear();
  file_.reset();
}

void FFmpegMovieWriter::cancelWriting() {
  MutexLock lock(lifecycleMutex_);
  // Writing or not yet started both become cancelled; any other status is left as it is, but the
  // inputs and file are still abandoned.
  if (!state_->transition(MovieWriterStatus::writing, MovieWriterStatus::cancelled)) {
    state_->transition(MovieWriterStatus::unknown, MovieWriterStatus::cancelled);
  }
  abandon();
}

void FFmpegMovieWriter::abandon() {
  // Threads first: they may still be writing packets into the file.
  for (auto& input : inputs_) input->abandonEncoding();
  inputs_.clear();
  if (file_) file_->abandon();
  file_.reset();
}

FFmpegMovieWriters::FFmpegMovieWriters() {
  // FFmpeg's informational chatter (x264's banner and statistics) would
  // fill the agent's standard error; errors still get through.
  av_log_set_level(AV_LOG_ERROR);
}

std::shared_ptr<MovieWriter> FFmpegMovieWriters::create(const std::string& path) {
  // "movies/a.mov" gives folder "movies" and name "a.mov"; "a.mov" alone gives folder ".".
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return create(std::make_shared<OutputFolder>("."), path);
  return create(std::make_shared<OutputFolder>(path.substr(0, slash)), path.substr(slash + 1));
}

std::shared_ptr<MovieWriter> FFmpegMovieWriters::create(const std::shared_ptr<OutputFolder>& folder,
                                                        const std::string& name) {
  return std::make_shared<FFmpegMovieWriter>(folder, name);
}

}  // namespace vorlet
