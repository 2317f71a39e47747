/*
 * Muxes a QuickTime movie through FFmpeg into a descriptor it opens itself, using a custom AVIO
 * context whose write and seek callbacks work on that descriptor. The constructor creates the file
 * and the muxer context. Callers add streams, call writeHeader, then call writePacket from any
 * thread, then call complete, which writes the trailer, flushes, fsyncs and marks the file kept.
 * muxMutex_ serialises the header, packet and trailer writes and discard over the shared format
 * context. Until complete succeeds, discard (which the destructor also calls) closes everything
 * and unlinks the file.
 */
#include "platform/linux/FFmpegMovieFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "io/WriteFully.hpp"
#include "platform/MovieWriter.hpp"
#include "platform/linux/FFmpegHandles.hpp"

extern "C" {
#include <libavutil/mem.h>
}

namespace vorlet {

namespace {

// The AVIO buffer handed to avio_alloc_context: the muxer fills it and calls writeToFd only when
// it is full or flushed.
constexpr int kIoBufferSize = 256 * 1024;

// The AVIO write callback; opaque points at fd_. It reports the whole size on success, else a
// negative AVERROR built from errno, which complete() later finds in io_->error.
int writeToFd(void* opaque, uint8_t* buf, int size) {
  const int fd = *static_cast<int*>(opaque);
  return writeFully(fd, buf, static_cast<size_t>(size)) ? size : AVERROR(errno);
}

// The AVIO seek callback. AVSEEK_SIZE asks only for the file size, answered by fstat without
// moving the offset; otherwise AVSEEK_FORCE is masked off so that lseek gets a plain SEEK_SET,
// SEEK_CUR or SEEK_END.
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
  // The caller owns the dictionary: avformat_write_header removes the entries it uses and
  // writeHeader frees the rest.
  AVDictionary* options = nullptr;
  // Audio encoder priming is trimmed with an edit list, so no track is
  // shifted to keep timestamps non-negative.
  av_dict_set(&options, "use_editlist", "1", 0);
  return options;
}

}  // namespace

FFmpegMovieFile::FFmpegMovieFile(std::string path) : path_(std::move(path)) {
  // O_EXCL makes the open fail when the path already exists, so discard can only ever unlink a
  // file this object created; O_CLOEXEC keeps the descriptor out of child processes.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd_ < 0) throw MovieWriterError("Cannot create " + path_ + ": " + std::strerror(errno));
  // "mov" selects the QuickTime muxer; the path is only a hint, because output goes through io_.
  // On failure, discard closes and unlinks the file just created.
  if (avformat_alloc_output_context2(&format_, nullptr, "mov", path_.c_str()) < 0 || !format_) {
    discard();
    throw MovieWriterError("Cannot create " + path_ + ": QuickTime muxer unavailable");
  }
  // If av_malloc fails, io_ stays null and the throw follows; no AVIO context owns the buffer yet,
  // so it is freed here.
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
  io_ = buffer ? avio_alloc_context(buffer, kIoBufferSize, 1, &fd_, nullptr, writeToFd, seekFd) : nullptr;
  if (!io_) {
    av_free(buffer);
    discard();
    throw MovieWriterError("Cannot create " + path_ + ": " + std::strerror(ENOMEM));
  }
  // Marking io_ seekable lets the muxer go back and rewrite earlier bytes. AVFMT_FLAG_CUSTOM_IO
  // keeps avformat from closing pb, which is why closeOutput frees io_ itself.
  io_->seekable = AVIO_SEEKABLE_NORMAL;
  format_->pb = io_;
  format_->flags |= AVFMT_FLAG_CUSTOM_IO;
}

// discard unlinks an incomplete file; closeOutput then releases a kept one.
FFmpegMovieFile::~FFmpegMovieFile() {
  if (!kept_) discard();
  closeOutput();
}

bool FFmpegMovieFile::needsGlobalHeader() const {
  return format_ && (format_->oformat->flags & AVFMT_GLOBALHEADER);
}

// Takes no lock, so it must run before writeHeader while no packet threads run. The time base set
// here is only a request: writeHeader may change it.
int FFmpegMovieFile::addStream(const AVCodecContext* codec) {
  AVStream* stream = avformat_new_stream(format_, nullptr);
  if (!stream) throw std::runtime_error("Cannot add a track: " + ffmpegErrorText(AVERROR(ENOMEM)));
  int r = avcodec_parameters_from_context(stream->codecpar, codec);
  if (r < 0) throw std::runtime_error("Cannot add a track: " + ffmpegErrorText(r));
  stream->time_base = codec->time_base;
  return stream->index;
}

void FFmpegMovieFile::writeHeader() {
  std::lock_guard<std::mutex> lock(muxMutex_);
  AVDictionary* options = muxerOptions();
  int r = avformat_write_header(format_, &options);
  av_dict_free(&options);
  if (r < 0) throw std::runtime_error("Cannot write the movie header: " + ffmpegErrorText(r));
  headerWritten_ = true;
}

// Example: pts 48000 in a codec time base of 1/48000 becomes 1000 when the track time base is
// 1/1000.
void FFmpegMovieFile::writePacket(int streamIndex, AVPacket* packet, AVRational codecTimeBase) {
  std::lock_guard<std::mutex> lock(muxMutex_);
  if (!headerWritten_ || !format_) throw std::runtime_error("The movie is not being written");
  packet->stream_index = streamIndex;
  // The muxer picks the track time base in avformat_write_header.
  av_packet_rescale_ts(packet, codecTimeBase, format_->streams[streamIndex]->time_base);
  // Interleaving buffers packets across tracks in dts order, so a packet may reach the file only
  // on a later call or in the trailer.
  int r = av_interleaved_write_frame(format_, packet);
  if (r < 0) throw std::runtime_error("Cannot write to " + path_ + ": " + ffmpegErrorText(r));
  packetsWritten_++;
}

void FFmpegMovieFile::complete() {
  std::lock_guard<std::mutex> lock(muxMutex_);
  if (!headerWritten_ || !format_) throw std::runtime_error("The movie is not being written");
  // The trailer writes the index. Buffered write errors surface only after avio_flush, through
  // io_->error.
  int r = av_write_trailer(format_);
  if (r >= 0) {
    avio_flush(io_);
    if (io_->error < 0) r = io_->error;
  }
  if (r < 0) throw std::runtime_error("Cannot complete " + path_ + ": " + ffmpegErrorText(r));
  // EINVAL, which fsync gives for descriptors that cannot be synced, is ignored. kept_ is set only
  // after every step succeeds, so a failed complete still lets discard remove the file.
  if (::fsync(fd_) != 0 && errno != EINVAL) {
    throw std::runtime_error("Cannot complete " + path_ + ": " + std::strerror(errno));
  }
  kept_ = true;
  headerWritten_ = false;
}

void FFmpegMovieFile::closeOutput() {
  if (format_) {
    avformat_free_context(format_);
    format_ = nullptr;
  }
  if (io_) {
    // The AVIO layer may replace its buffer, so the one it currently holds is freed, not the
    // pointer passed to avio_alloc_context.
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// Repeated calls do nothing: after the first call fd_ is -1, so nothing is unlinked again, and a
// kept file is never touched.
void FFmpegMovieFile::discard() {
  std::lock_guard<std::mutex> lock(muxMutex_);
  if (kept_) return;
  bool created = fd_ >= 0;
  closeOutput();
  if (created) ::unlink(path_.c_str());
  headerWritten_ = false;
}

}  // namespace vorlet
