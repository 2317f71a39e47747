#include "platform/linux/ffmpeg/FFmpegMovieFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "io/OutputFolder.hpp"
#include "io/WriteFully.hpp"
#include "platform/MovieWriter.hpp"
#include "platform/linux/ffmpeg/FFmpegHandles.hpp"

extern "C" {
#include <libavutil/mem.h>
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
  return options;
}

}  // namespace

FFmpegMovieFile::FFmpegMovieFile(std::shared_ptr<OutputFolder> folder, std::string name)
    : folder_(std::move(folder)), name_(std::move(name)), path_(folder_->pathOf(name_)) {
  fd_ = folder_->createFile(name_, 0644);
  if (fd_ < 0) throw MovieWriterError("Cannot create " + path_ + ": " + std::strerror(errno));
  if (avformat_alloc_output_context2(&format_, nullptr, "mov", path_.c_str()) < 0 || !format_) {
    discard();
    throw MovieWriterError("Cannot create " + path_ + ": QuickTime muxer unavailable");
  }
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
  io_ = buffer ? avio_alloc_context(buffer, kIoBufferSize, 1, &fd_, nullptr, writeToFd, seekFd) : nullptr;
  if (!io_) {
    av_free(buffer);
    discard();
    throw MovieWriterError("Cannot create " + path_ + ": " + std::strerror(ENOMEM));
  }
  io_->seekable = AVIO_SEEKABLE_NORMAL;
  format_->pb = io_;
  format_->flags |= AVFMT_FLAG_CUSTOM_IO;
}

FFmpegMovieFile::~FFmpegMovieFile() {
  if (!kept_) discard();
  closeOutput();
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
  videoStreams_.resize(static_cast<size_t>(stream->index) + 1, false);
  videoStreams_[stream->index] = codec->codec_type == AVMEDIA_TYPE_VIDEO;
  return stream->index;
}

void FFmpegMovieFile::writeHeader() {
  MutexLock lock(muxMutex_);
  AVDictionary* options = muxerOptions();
  int r = avformat_write_header(format_, &options);
  av_dict_free(&options);
  if (r < 0) throw std::runtime_error("Cannot write the movie header: " + ffmpegErrorText(r));
  dataStart_ = avio_tell(io_);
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
    // Nothing to reserve with here: a full disk then ends the movie unfinished.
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

void FFmpegMovieFile::writePacket(int streamIndex, AVPacket* packet, AVRational codecTimeBase) {
  MutexLock lock(muxMutex_);
  if (!refusal_.empty()) throw std::runtime_error(refusal_);
  if (!headerWritten_ || !format_) throw std::runtime_error("The movie is not being written");
  if (!reserveFor(packet->size)) {
    refusal_ = "Cannot write to " + path_ + ": " + std::strerror(errno);
    if (videoPacketsWritten_ == 0) {
      // Sound alone, or nothing, is no screen recording: the file goes now,
      // which also gives its room back.
      refusal_ += "; the movie held no video frame yet and was removed";
      discardLocked();
      throw std::runtime_error(refusal_);
    }
    // What the muxer holds and the index fit in the room kept for them.
    try {
      completeLocked();
    } catch (const std::exception&) {
      // Not playable after all: the file goes when the writer gives up on it.
    }
    throw std::runtime_error(refusal_);
  }
  packet->stream_index = streamIndex;
  bytesSubmitted_ += packet->size;
  // The muxer picks the track time base in avformat_write_header.
  av_packet_rescale_ts(packet, codecTimeBase, format_->streams[streamIndex]->time_base);
  int r = av_interleaved_write_frame(format_, packet);
  if (r < 0) throw std::runtime_error("Cannot write to " + path_ + ": " + ffmpegErrorText(r));
  packetsWritten_++;
  if (static_cast<size_t>(streamIndex) < videoStreams_.size() && videoStreams_[streamIndex]) videoPacketsWritten_++;
}

void FFmpegMovieFile::complete() {
  MutexLock lock(muxMutex_);
  completeLocked();
}

void FFmpegMovieFile::completeLocked() {
  if (!headerWritten_ || !format_) throw std::runtime_error("The movie is not being written");
  headerWritten_ = false;
  int r = av_write_trailer(format_);
  if (r >= 0) {
    avio_flush(io_);
    if (io_->error < 0) r = io_->error;
  }
  if (r < 0) throw std::runtime_error("Cannot complete " + path_ + ": " + ffmpegErrorText(r));
  if (::fsync(fd_) != 0 && errno != EINVAL) {
    throw std::runtime_error("Cannot complete " + path_ + ": " + std::strerror(errno));
  }
  kept_ = true;
  // Give back the room kept past the end. Truncating to the same size frees
  // it on some file systems, punching the range on others; neither changes
  // a byte of the movie.
  struct stat st {};
  if (reservedEnd_ > 0 && ::fstat(fd_, &st) == 0 && reservedEnd_ > st.st_size) {
    (void)!::ftruncate(fd_, st.st_size);
    (void)!::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, st.st_size, reservedEnd_ - st.st_size);
  }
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

void FFmpegMovieFile::discard() {
  MutexLock lock(muxMutex_);
  discardLocked();
}

void FFmpegMovieFile::discardLocked() {
  if (kept_) return;
  bool created = fd_ >= 0;
  closeOutput();
  if (created) folder_->remove(name_);
  headerWritten_ = false;
}

}  // namespace vorlet
