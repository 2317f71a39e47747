#include "platform/linux/ffmpeg/FFmpegMovieFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "io/OutputFolder.hpp"
#include "io/WriteFully.hpp"
#include "platform/MovieWriter.hpp"
#include "platform/linux/ffmpeg/FFmpegHandles.hpp"

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

namespace vorlet {

namespace {

constexpr int kIoBufferSize = 256 * 1024;

// The index the trailer writes: a few hundred bytes of headers per track and,
// per sample, at most its size, time, chunk offset, chunk run and sync entries
// (under 64 bytes even when every sample is a chunk of its own).
constexpr int64_t kIndexBaseBytes = 256 * 1024;
constexpr int64_t kIndexBytesPerPacket = 64;
// The allocation grows by this much at a time, so a system call is made
// every few megabytes, not for every packet.
constexpr int64_t kReserveStep = 4 * 1024 * 1024;

// A fragment is cut before a packet of a track that has this much in it
// already: with sound, about every second; a still screen without sound
// gives a video packet every two seconds (its key frames).
constexpr double kLongestFragment = 1.0;
// The first fragment waits for every track's first packet this long at most
// (counted in video).
constexpr double kFirstFragmentWait = 1.0;

double seconds(int64_t t, AVRational base) { return static_cast<double>(t) * base.num / base.den; }

// Allocates [from, to) without changing the file's size; errno on failure.
bool allocate(int fd, int64_t from, int64_t to) {
  int r;
  do {
    r = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, from, to - from);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

int writeToFd(void* opaque, uint8_t* buf, int size) {
  const int fd = *static_cast<int*>(opaque);
  return writeFully(fd, buf, static_cast<size_t>(size)) ? size : AVERROR(errno);
}

int64_t seekFd(void* opaque, int64_t offset, int whence) {
  int fd = *static_cast<int*>(opaque);
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return AVERROR(errno);
    return st.st_size;
  }
  off_t r = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return r < 0 ? AVERROR(errno) : r;
}

// Every option of the QuickTime muxer lives here.
AVDictionary* muxerOptions() {
  AVDictionary* options = nullptr;
  // Audio encoder priming is trimmed with an edit list, so no track is
  // shifted to keep timestamps non-negative.
  av_dict_set(&options, "use_editlist", "1", 0);
  // Fragments cut by the writer; the track headers go out with the first
  // one, when every track's start (and the audio's priming) is known. The
  // trailer adds nothing: complete() writes the real index.
  av_dict_set(&options, "movflags", "frag_custom+delay_moov+default_base_moof+skip_trailer", 0);
  return options;
}

}  // namespace

FFmpegMovieFile::FFmpegMovieFile(std::shared_ptr<OutputFolder> folder, std::string name)
    : folder_(std::move(folder)), name_(std::move(name)), path_(folder_->pathOf(name_)) {
  fd_ = folder_->createFile(name_, 0644);
  if (fd_ < 0) throw MovieWriterError("Cannot create " + path_ + ": " + std::strerror(errno));
  if (avformat_alloc_output_context2(&format_, nullptr, "mov", path_.c_str()) < 0 || !format_) {
    abandon();
    throw MovieWriterError("Cannot create " + path_ + ": QuickTime muxer unavailable");
  }
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
  io_ = buffer ? avio_alloc_context(buffer, kIoBufferSize, 1, &fd_, nullptr, writeToFd, seekFd) : nullptr;
  if (!io_) {
    av_free(buffer);
    abandon();
    throw MovieWriterError("Cannot create " + path_ + ": " + std::strerror(ENOMEM));
  }
  io_->seekable = AVIO_SEEKABLE_NORMAL;
  format_->pb = io_;
  format_->flags |= AVFMT_FLAG_CUSTOM_IO;
}

FFmpegMovieFile::~FFmpegMovieFile() {
  MutexLock lock(muxMutex_);
  abandonLocked();
}

bool FFmpegMovieFile::needsGlobalHeader() const {
  MutexLock lock(muxMutex_);
  return format_ && (format_->oformat->flags & AVFMT_GLOBALHEADER);
}

int FFmpegMovieFile::addStream(const AVCodecContext* codec) {
  MutexLock lock(muxMutex_);
  AVStream* stream = avformat_new_stream(format_, nullptr);
  if (!stream) throw std::runtime_error("Cannot add a track: " + ffmpegErrorText(AVERROR(ENOMEM)));
  int r = avcodec_parameters_from_context(stream->codecpar, codec);
  if (r < 0) throw std::runtime_error("Cannot add a track: " + ffmpegErrorText(r));
  stream->time_base = codec->time_base;
  const auto count = static_cast<size_t>(stream->index) + 1;
  videoStreams_.resize(count, false);
  videoStreams_[stream->index] = codec->codec_type == AVMEDIA_TYPE_VIDEO;
  tracks_.resize(count);
  fragmentStart_.resize(count);
  streamStarted_.resize(count, false);
  return stream->index;
}

void FFmpegMovieFile::writeHeader() {
  MutexLock lock(muxMutex_);
  AVDictionary* options = muxerOptions();
  int r = avformat_write_header(format_, &options);
  av_dict_free(&options);
  if (r < 0) throw std::runtime_error("Cannot write the movie header: " + ffmpegErrorText(r));
  for (unsigned i = 0; i < format_->nb_streams; i++) {
    tracks_[i].parameters = format_->streams[i]->codecpar;
    tracks_[i].timeBase = format_->streams[i]->time_base;
  }
  avio_flush(io_);
  dataStart_ = avio_tell(io_);
  fragmentsEnd_ = dataStart_;
  if (!reserveFor(0)) throw std::runtime_error("Cannot write the movie header: " + std::string(std::strerror(errno)));
  headerWritten_ = true;
}

bool FFmpegMovieFile::reserveFor(int64_t bytes) {
  if (!reserving_) return true;
  const int64_t packets = packetsWritten_.load() + 1;
  const int64_t needed = dataStart_ + bytesSubmitted_ + bytes + kIndexBaseBytes + kIndexBytesPerPacket * packets;
  if (needed <= reservedEnd_) return true;
  if (allocate(fd_, reservedEnd_, needed + kReserveStep)) {
    reservedEnd_ = needed + kReserveStep;
    return true;
  }
  if (errno == EOPNOTSUPP || errno == ENOSYS) {
    // Nothing to reserve with here: a full disk then ends the movie at its
    // last whole fragment.
    reserving_ = false;
    return true;
  }
  // Short of a whole step, the exact room will do for now.
  if (allocate(fd_, reservedEnd_, needed)) {
    reservedEnd_ = needed;
    return true;
  }
  return false;
}

bool FFmpegMovieFile::cutsFragmentBefore(int streamIndex, double time) const {
  if (!headerFlushed_) return false;
  const std::optional<double>& start = fragmentStart_[streamIndex];
  return start && time - *start >= kLongestFragment;
}

bool FFmpegMovieFile::firstFragmentReady() const {
  if (headerFlushed_ || !fragmentHasVideo_) return false;
  bool everyTrack = true;
  for (bool started : streamStarted_) everyTrack = everyTrack && started;
  if (everyTrack) return true;
  for (size_t i = 0; i < videoStreams_.size(); i++) {
    if (videoStreams_[i] && fragmentStart_[i] && fragmentVideoEnd_ - *fragmentStart_[i] >= kFirstFragmentWait) {
      return true;
    }
  }
  return false;
}

void FFmpegMovieFile::flushFragment() {
  bool everyTrack = true;
  for (bool started : streamStarted_) everyTrack = everyTrack && started;
  if (!headerFlushed_ && !everyTrack) {
    // A track that starts after the headers are out is placed by its own
    // first time, not at the movie's start.
    av_opt_set(format_->priv_data, "movflags", "+frag_discont", 0);
  }
  int r = av_write_frame(format_, nullptr);
  avio_flush(io_);
  if (r >= 0 && io_->error < 0) r = io_->error;
  if (r < 0) {
    // A torn fragment would end the playable part early for some readers.
    (void)!::ftruncate(fd_, fragmentsEnd_);
    refusal_ = "Cannot write to " + path_ + ": " + ffmpegErrorText(r) + (videoOnDisk_ ? keptText() : "");
    throw std::runtime_error(refusal_);
  }
  headerFlushed_ = true;
  const int64_t fragmentStart = fragmentsEnd_;
  fragmentsEnd_ = avio_tell(io_);
  // The fragment goes to the disk now, not when the kernel gets round to it
  // (up to half a minute later): a power cut then costs only what the file
  // system has not yet committed. Starts the writing, does not wait for it.
  (void)::sync_file_range(fd_, fragmentStart, fragmentsEnd_ - fragmentStart, SYNC_FILE_RANGE_WRITE);
  if (fragmentHasVideo_) {
    videoOnDisk_ = true;
    videoOnDiskEnd_ = std::max(videoOnDiskEnd_, fragmentVideoEnd_);
  }
  fragmentHasVideo_ = false;
  for (auto& start : fragmentStart_) start.reset();
}

void FFmpegMovieFile::writePacket(int streamIndex, AVPacket* packet, AVRational codecTimeBase) {
  MutexLock lock(muxMutex_);
  if (!refusal_.empty()) throw std::runtime_error(refusal_);
  if (!headerWritten_ || !format_) throw std::runtime_error("The movie is not being written");
  if (!reserveFor(packet->size)) {
    refusal_ = "Cannot write to " + path_ + ": " + std::strerror(errno);
    if (!videoOnDisk_ && !fragmentHasVideo_) {
      // Sound alone, or nothing, is no screen recording: the file goes now,
      // which also gives its room back.
      refusal_ += "; the movie held no video frame yet and was removed";
      abandonLocked();
      throw std::runtime_error(refusal_);
    }
    // What the muxer holds and the index fit in the room kept for them.
    const std::string reason = refusal_;
    try {
      completeLocked();
    } catch (const std::exception&) {
      // Whole fragments stay when they hold a frame.
    }
    if (kept_) {
      refusal_ = reason + keptText();
    } else {
      refusal_ = reason + "; the movie held no video frame yet and was removed";
      abandonLocked();
    }
    throw std::runtime_error(refusal_);
  }
  const auto index = static_cast<size_t>(streamIndex);
  const bool video = index < videoStreams_.size() && videoStreams_[index];
  const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
  packet->stream_index = streamIndex;
  // The muxer picks the track time base in avformat_write_header.
  const AVRational base = format_->streams[streamIndex]->time_base;
  av_packet_rescale_ts(packet, codecTimeBase, base);
  const double time = seconds(packet->dts, base);
  if (cutsFragmentBefore(streamIndex, time)) flushFragment();
  tracks_[index].packets.push_back({packet->pts, packet->dts, packet->duration, key});
  const int size = packet->size;
  const double end = seconds(packet->pts + packet->duration, base);
  int r = av_write_frame(format_, packet);
  if (r < 0) {
    tracks_[index].packets.pop_back();
    throw std::runtime_error("Cannot write to " + path_ + ": " + ffmpegErrorText(r));
  }
  bytesSubmitted_ += size;
  packetsWritten_++;
  streamStarted_[index] = true;
  if (!fragmentStart_[index]) fragmentStart_[index] = time;
  if (video) {
    videoPacketsWritten_++;
    fragmentHasVideo_ = true;
    fragmentVideoEnd_ = std::max(fragmentVideoEnd_, end);
  }
  // The first video frame goes to the disk at once (with the track headers),
  // before anything else can take the room.
  if (firstFragmentReady()) flushFragment();
}

void FFmpegMovieFile::cutFragment() {
  MutexLock lock(muxMutex_);
  if (!refusal_.empty() || !headerWritten_ || !format_) return;
  // Within a fragment a packet's duration is taken from the next one's time;
  // only the last one of a fragment keeps its own.
  if (!headerFlushed_ && !firstFragmentReady()) return;
  flushFragment();
  // Each track's first packet after the cut is placed by its own time.
  av_opt_set(format_->priv_data, "movflags", "+frag_discont", 0);
}

void FFmpegMovieFile::setLastDuration(int streamIndex, int64_t duration, AVRational codecTimeBase) {
  MutexLock lock(muxMutex_);
  const auto index = static_cast<size_t>(streamIndex);
  if (!format_ || index >= tracks_.size() || tracks_[index].packets.empty()) return;
  tracks_[index].packets.back().duration =
      av_rescale_q(duration, codecTimeBase, format_->streams[streamIndex]->time_base);
}

std::string FFmpegMovieFile::keptText() const {
  char text[64];
  std::snprintf(text, sizeof text, "; the movie is kept up to %.1f s", videoOnDiskEnd_);
  return text;
}

void FFmpegMovieFile::complete() {
  MutexLock lock(muxMutex_);
  completeLocked();
}

void FFmpegMovieFile::completeLocked() {
  if (!headerWritten_ || !format_) throw std::runtime_error("The movie is not being written");
  headerWritten_ = false;
  const std::string failure = "Cannot finish " + path_ + ": ";
  try {
    flushFragment();  // its failure names the file and what is kept
  } catch (const std::exception&) {
    if (videoOnDisk_) kept_ = true;
    throw;
  }
  // The trailer writes the rest (skip_trailer: no fragment index).
  int r = av_write_trailer(format_);
  avio_flush(io_);
  if (r >= 0 && io_->error < 0) r = io_->error;
  if (r < 0) {
    (void)!::ftruncate(fd_, fragmentsEnd_);
    if (videoOnDisk_) kept_ = true;
    throw std::runtime_error(failure + ffmpegErrorText(r) + (videoOnDisk_ ? keptText() : ""));
  }
  fragmentsEnd_ = avio_tell(io_);
  // From here on the fragments play whatever happens.
  kept_ = true;
  if (::fsync(fd_) != 0 && errno != EINVAL) {
    throw std::runtime_error(failure + std::strerror(errno) + keptText());
  }
  try {
    FFmpegDefragmenter(fd_, fragmentsEnd_, tracks_).run();
  } catch (const std::exception& e) {
    releaseRoom();
    throw std::runtime_error(failure + e.what() + keptText());
  }
  releaseRoom();
}

void FFmpegMovieFile::releaseRoom() {
  // Truncating to the same size frees the room past the end on some file
  // systems, punching the range on others; neither changes a byte of the
  // movie.
  struct stat st {};
  if (reservedEnd_ > 0 && fd_ >= 0 && ::fstat(fd_, &st) == 0 && reservedEnd_ > st.st_size) {
    (void)!::ftruncate(fd_, st.st_size);
    (void)!::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, st.st_size, reservedEnd_ - st.st_size);
  }
  reservedEnd_ = 0;
}

void FFmpegMovieFile::closeOutput() {
  if (format_) {
    avformat_free_context(format_);
    format_ = nullptr;
  }
  if (io_) {
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void FFmpegMovieFile::abandon() {
  MutexLock lock(muxMutex_);
  abandonLocked();
}

void FFmpegMovieFile::abandonLocked() {
  if (!kept_ && headerWritten_ && format_ && refusal_.empty() && fragmentHasVideo_) {
    // What the muxer holds is recorded too.
    try {
      flushFragment();
    } catch (const std::exception&) {
      // The file keeps its whole fragments.
    }
  }
  headerWritten_ = false;
  if (videoOnDisk_ && fd_ >= 0) {
    kept_ = true;
    (void)!::fsync(fd_);
  }
  if (kept_) {
    releaseRoom();
    closeOutput();
    return;
  }
  const bool created = fd_ >= 0;
  closeOutput();
  if (created) folder_->remove(name_);
}

}  // namespace vorlet
