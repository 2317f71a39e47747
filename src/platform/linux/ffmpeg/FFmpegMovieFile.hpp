#pragma once
#include <atomic>
#include <memory>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "base/ThreadSafety.hpp"

namespace vorlet {

class OutputFolder;

// One QuickTime movie file being muxed. The file is created exclusively at
// construction (an existing file is never touched) and removed again unless
// the movie was completed. Packets may come from several threads.
//
// A full disk must not cost what is already recorded: the index goes at the
// end of the file, so room for it (and for the packets the muxer still
// holds) is kept allocated past the data at all times. When that room cannot
// grow, the packet is refused and the movie completed at once into the room
// kept, so what is on disk is a playable movie up to that point. A movie that
// holds no video frame by then is removed instead.
class FFmpegMovieFile {
 public:
  // Creates `name` in the folder, never through a link. Throws
  // MovieWriterError "Cannot create <path>: <reason>".
  FFmpegMovieFile(std::shared_ptr<OutputFolder> folder, std::string name);
  ~FFmpegMovieFile();
  FFmpegMovieFile(const FFmpegMovieFile&) = delete;
  FFmpegMovieFile& operator=(const FFmpegMovieFile&) = delete;

  const std::string& path() const { return path_; }
  bool needsGlobalHeader() const;
  // Before writeHeader(); tracks appear in the order they are added.
  int addStream(const AVCodecContext* codec);
  // Throws std::runtime_error with FFmpeg's reason.
  void writeHeader();
  // Rescales from the codec's time base and interleaves; throws on an I/O
  // error, and when the disk has no room for the packet (the movie is then
  // completed without it, and every later packet is refused). Thread-safe.
  void writePacket(int streamIndex, AVPacket* packet, AVRational codecTimeBase);
  int64_t packetsWritten() const { return packetsWritten_.load(); }
  // Writes the index; the file is kept from then on. Throws on failure.
  void complete();
  // Closes and removes the file (idempotent).
  void discard();

 private:
  void closeOutput() REQUIRES(muxMutex_);
  void completeLocked() REQUIRES(muxMutex_);
  void discardLocked() REQUIRES(muxMutex_);
  // Makes the allocation past the data cover a packet of `bytes` and the
  // index; false (errno set) when the disk has no room for it.
  bool reserveFor(int64_t bytes) REQUIRES(muxMutex_);

  const std::shared_ptr<OutputFolder> folder_;
  const std::string name_;
  const std::string path_;  // for messages
  int fd_ GUARDED_BY(muxMutex_) = -1;
  AVFormatContext* format_ GUARDED_BY(muxMutex_) = nullptr;
  AVIOContext* io_ GUARDED_BY(muxMutex_) = nullptr;
  mutable Mutex muxMutex_;  // also guards format_'s streams
  bool headerWritten_ GUARDED_BY(muxMutex_) = false;
  bool kept_ GUARDED_BY(muxMutex_) = false;
  // Room management.
  bool reserving_ GUARDED_BY(muxMutex_) = true;      // false where the file system cannot preallocate
  int64_t dataStart_ GUARDED_BY(muxMutex_) = 0;      // where the first packet goes
  int64_t bytesSubmitted_ GUARDED_BY(muxMutex_) = 0;  // packet bytes handed to the muxer
  int64_t reservedEnd_ GUARDED_BY(muxMutex_) = 0;    // the file's blocks are allocated up to here
  std::string refusal_ GUARDED_BY(muxMutex_);        // why packets are refused, once the room ran out
  std::atomic<int64_t> packetsWritten_{0};
  std::vector<bool> videoStreams_ GUARDED_BY(muxMutex_);  // by stream index
  int64_t videoPacketsWritten_ GUARDED_BY(muxMutex_) = 0;
};

}  // namespace vorlet
