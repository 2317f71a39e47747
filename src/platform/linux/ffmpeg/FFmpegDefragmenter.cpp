/*
 * Turns a fragmented movie on fd into one with a single index. run reopens the file read-only,
 * demuxes the fragments up to end, and feeds every sample, retimed from tracks_, to a second mov
 * muxer. Only that muxer's writes past end land in the file, so what the file gains is an index
 * pointing at the samples where they lie. Once that index is synced, the old fragment and header
 * boxes are renamed to free. If building the index fails, the file is truncated back to end.
 */
#include "platform/linux/ffmpeg/FFmpegDefragmenter.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/linux/ffmpeg/FFmpegHandles.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

namespace vorlet {

namespace {

constexpr int kIoBufferSize = 256 * 1024;

std::runtime_error systemError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// Loops over short reads and EINTR; reaching end of file before size bytes counts as a failure
// with errno set to EIO, so callers can report errno.
bool preadFully(int fd, void* data, size_t size, int64_t at) {
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::pread(fd, p, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The same for writes; a write of zero bytes is reported as ENOSPC.
bool pwriteFully(int fd, const void* data, size_t size, int64_t at) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, p, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    p += n;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Positions and reads in the fragmented part of the file, up to its end.
struct Reading {
  int fd;
  int64_t end;
  int64_t pos = 0;
};

// Reads stop at end, so the index appended past it is never read back as movie data.
int readPart(void* opaque, uint8_t* buf, int size) {
  auto* r = static_cast<Reading*>(opaque);
  const int64_t n = std::min<int64_t>(size, r->end - r->pos);
  if (n <= 0) return AVERROR_EOF;
  if (!preadFully(r->fd, buf, static_cast<size_t>(n), r->pos)) return AVERROR(errno);
  r->pos += n;
  return static_cast<int>(n);
}

// AVSEEK_SIZE reports end as the size and AVSEEK_FORCE is ignored; a position past end is accepted
// but reads as end of file.
int64_t seekPart(void* opaque, int64_t offset, int whence) {
  auto* r = static_cast<Reading*>(opaque);
  if (whence & AVSEEK_SIZE) return r->end;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET:
      break;
    case SEEK_CUR:
      offset += r->pos;
      break;
    case SEEK_END:
      offset += r->end;
      break;
    default:
      return AVERROR(EINVAL);
  }
  if (offset < 0) return AVERROR(EINVAL);
  r->pos = offset;
  return offset;
}

// The index muxer believes it writes the whole movie; only what it writes
// past the fragments (the index) reaches the file. Sample data and the
// muxer's own headers fall where the fragments already are and are dropped.
struct Appending {
  int fd;
  int64_t end;
  int64_t pos = 0;
};

// Writes only the part of each buffer that lies at or past end, and reports the whole size as
// written. For example, with end 1000, pos 900 and size 300, bytes 100..299 of the buffer go to
// offsets 1000..1199.
int appendPart(void* opaque, uint8_t* buf, int size) {
  auto* a = static_cast<Appending*>(opaque);
  const int64_t from = std::max(a->pos, a->end);
  const int64_t to = a->pos + size;
  if (to > from && !pwriteFully(a->fd, buf + (from - a->pos), static_cast<size_t>(to - from), from)) {
    return AVERROR(errno);
  }
  a->pos = to;
  return size;
}

// Only absolute seeks are supported, and the size is not reported.
int64_t seekAppend(void* opaque, int64_t offset, int whence) {
  auto* a = static_cast<Appending*>(opaque);
  if (whence & AVSEEK_SIZE) return AVERROR(ENOSYS);
  if ((whence & ~AVSEEK_FORCE) != SEEK_SET || offset < 0) return AVERROR(EINVAL);
  a->pos = offset;
  return offset;
}

struct InputCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct OutputFree {
  void operator()(AVFormatContext* c) const { avformat_free_context(c); }
};
// The buffer is freed through io->buffer, since avio may have replaced the one it was given.
struct IoFree {
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
using InputPtr = std::unique_ptr<AVFormatContext, InputCloser>;
using OutputPtr = std::unique_ptr<AVFormatContext, OutputFree>;
using IoPtr = std::unique_ptr<AVIOContext, IoFree>;

IoPtr makeIo(bool writing, void* opaque, int (*read)(void*, uint8_t*, int), int (*write)(void*, uint8_t*, int),
             int64_t (*seek)(void*, int64_t, int)) {
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
  if (!buffer) throw std::runtime_error("Out of memory");
  AVIOContext* io = avio_alloc_context(buffer, kIoBufferSize, writing ? 1 : 0, opaque, read, write, seek);
  if (!io) {
    av_free(buffer);
    throw std::runtime_error("Out of memory");
  }
  // Marked seekable, which the muxer's seeks to each sample's offset rely on.
  io->seekable = AVIO_SEEKABLE_NORMAL;
  return IoPtr(io);
}

void check(int r, const std::string& what) {
  if (r < 0) throw std::runtime_error(what + ": " + ffmpegErrorText(r));
}

// Closes the descriptor it holds when it goes out of scope; it cannot be copied.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

FFmpegDefragmenter::FFmpegDefragmenter(int fd, int64_t end, const std::vector<MuxedTrack>& tracks)
    : fd_(fd), end_(end), tracks_(tracks) {}

void FFmpegDefragmenter::run() {
  // The movie's descriptor is open for writing only; the same file is opened
  // again to read it.
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  Fd reading(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
  if (reading.get() < 0) throw systemError("Cannot read the movie back");
  try {
    appendIndex(reading.get());
    // EINVAL, a file that cannot be synced, is not taken as an error.
    if (::fsync(fd_) != 0 && errno != EINVAL) throw systemError("Cannot write the index");
  } catch (...) {
    // Back to the fragmented movie, which plays as it is.
    (void)!::ftruncate(fd_, end_);
    throw;
  }
  // This runs outside the try: by now the index is on disk, so a failure here is not undone by
  // truncation.
  freeFragmentHeaders(reading.get());
}

void FFmpegDefragmenter::appendIndex(int readFd) {
  Reading reading{readFd, end_};
  IoPtr inIo = makeIo(false, &reading, readPart, nullptr, seekPart);
  AVFormatContext* rawIn = avformat_alloc_context();
  if (!rawIn) throw std::runtime_error("Out of memory");
  rawIn->pb = inIo.get();
  rawIn->flags |= AVFMT_FLAG_CUSTOM_IO;
  AVDictionary* inOptions = nullptr;
  // Every sample as stored; the timing comes from what was muxed.
  av_dict_set(&inOptions, "ignore_editlist", "1", 0);
  // Names the mov demuxer outright, so the custom reader is not probed.
  int r = avformat_open_input(&rawIn, nullptr, av_find_input_format("mov"), &inOptions);
  av_dict_free(&inOptions);
  check(r, "Cannot read the movie back");
  InputPtr in(rawIn);
  // Streams are matched to tracks_ by index, so the counts must agree.
  if (in->nb_streams != tracks_.size()) throw std::runtime_error("The movie read back has other tracks");

  Appending appending{fd_, end_};
  IoPtr outIo = makeIo(true, &appending, nullptr, appendPart, seekAppend);
  AVFormatContext* rawOut = nullptr;
  check(avformat_alloc_output_context2(&rawOut, nullptr, "mov", nullptr), "Cannot write the index");
  OutputPtr out(rawOut);
  out->pb = outIo.get();
  out->flags |= AVFMT_FLAG_CUSTOM_IO;
  for (size_t i = 0; i < tracks_.size(); i++) {
    AVStream* stream = avformat_new_stream(out.get(), nullptr);
    if (!stream) throw std::runtime_error("Out of memory");
    check(avcodec_parameters_copy(stream->codecpar, tracks_[i].parameters), "Cannot write the index");
    // The sample description as stored (avcC rather than the encoder's
    // start-code form), so samples are taken as they are on disk.
    const AVCodecParameters* stored = in->streams[i]->codecpar;
    if (stored->extradata_size > 0) {
      av_freep(&stream->codecpar->extradata);
      stream->codecpar->extradata_size = 0;
      stream->codecpar->extradata =
          static_cast<uint8_t*>(av_mallocz(static_cast<size_t>(stored->extradata_size) + AV_INPUT_BUFFER_PADDING_SIZE));
      if (!stream->codecpar->extradata) throw std::runtime_error("Out of memory");
      std::memcpy(stream->codecpar->extradata, stored->extradata, static_cast<size_t>(stored->extradata_size));
      stream->codecpar->extradata_size = stored->extradata_size;
    }
    // This time base is only requested; avformat_write_header may choose another, hence the
    // rescale to the output stream's time base below.
    stream->time_base = tracks_[i].timeBase;
  }
  AVDictionary* outOptions = nullptr;
  av_dict_set(&outOptions, "use_editlist", "1", 0);
  r = avformat_write_header(out.get(), &outOptions);
  av_dict_free(&outOptions);
  check(r, "Cannot write the index");

  PacketPtr packet(av_packet_alloc());
  if (!packet) throw std::runtime_error("Out of memory");
  // Packets read back are paired with the muxed ones in order per track: the n-th sample read of
  // track i takes its timing and key flag from tracks_[i].packets[n].
  std::vector<size_t> taken(tracks_.size(), 0);
  while (true) {
    r = av_read_frame(in.get(), packet.get());
    if (r == AVERROR_EOF) break;
    check(r, "Cannot read the movie back");
    const size_t index = static_cast<size_t>(packet->stream_index);
    // Each packet must have a file position, since the index points at it.
    if (index >= tracks_.size() || taken[index] >= tracks_[index].packets.size() || packet->pos < 0) {
      throw std::runtime_error("The movie read back holds samples that were not written");
    }
    const MuxedPacket& muxed = tracks_[index].packets[taken[index]++];
    packet->pts = muxed.pts;
    packet->dts = muxed.dts;
    packet->duration = muxed.duration;
    packet->flags = muxed.key ? AV_PKT_FLAG_KEY : 0;
    av_packet_rescale_ts(packet.get(), tracks_[index].timeBase, out->streams[index]->time_base);
    // The sample is indexed where it lies.
    check(static_cast<int>(avio_seek(out->pb, packet->pos, SEEK_SET)), "Cannot write the index");
    // The muxer's own copy of the sample data falls below end, where appendPart drops it.
    check(av_write_frame(out.get(), packet.get()), "Cannot write the index");
    av_packet_unref(packet.get());
  }
  // Every muxed sample must have been read back exactly once.
  for (size_t i = 0; i < tracks_.size(); i++) {
    if (taken[i] != tracks_[i].packets.size()) {
      throw std::runtime_error("The movie read back holds " + std::to_string(taken[i]) + " of " +
                               std::to_string(tracks_[i].packets.size()) + " samples of track " +
                               std::to_string(i + 1));
    }
  }
  // The trailer, which holds the index, is written from end on.
  avio_seek(out->pb, end_, SEEK_SET);
  check(av_write_trailer(out.get()), "Cannot write the index");
  avio_flush(out->pb);
  // Write errors returned by appendPart show up in pb->error rather than as a return value.
  check(out->pb->error, "Cannot write the index");
}

// Walks the top-level boxes from offset 0 to end by their size fields.
void FFmpegDefragmenter::freeFragmentHeaders(int readFd) {
  std::vector<int64_t> fragments;
  std::vector<int64_t> headers;
  int64_t at = 0;
  while (at + 8 <= end_) {
    uint8_t header[16];
    if (!preadFully(readFd, header, 8, at)) throw systemError("Cannot read the movie back");
    // The size is 32-bit big-endian; a value of 1 means a 64-bit size follows the type. A size of
    // 0, or any size below 8, is rejected as damaged.
    int64_t size = (int64_t{header[0]} << 24) | (int64_t{header[1]} << 16) | (int64_t{header[2]} << 8) | header[3];
    if (size == 1) {
      if (!preadFully(readFd, header + 8, 8, at + 8)) throw systemError("Cannot read the movie back");
      size = 0;
      for (int i = 8; i < 16; i++) size = (size << 8) | header[i];
    }
    if (size < 8 || at + size > end_) throw std::runtime_error("The movie read back has a damaged box");
    if (std::memcmp(header + 4, "moof", 4) == 0 || std::memcmp(header + 4, "mfra", 4) == 0) fragments.push_back(at);
    if (std::memcmp(header + 4, "moov", 4) == 0) headers.push_back(at);
    at += size;
  }
  // The fragments' header goes last: until then a reader still finds the
  // movie as fragments.
  fragments.insert(fragments.end(), headers.begin(), headers.end());
  for (const int64_t box : fragments) {
    // Overwrites only the 4-byte type and leaves the size, so readers skip the box as free space.
    // The index past end is untouched, since the walk stops at end.
    if (!pwriteFully(fd_, "free", 4, box + 4)) throw systemError("Cannot write the index");
  }
  if (::fsync(fd_) != 0 && errno != EINVAL) throw systemError("Cannot write the index");
}

}  // namespace vorlet
