#pragma once
#include <atomic>
#include <memory>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "platform/ThreadSafety.hpp"
#include "platform/linux/ffmpeg/FFmpegDefragmenter.hpp"

namespace vorlet {

class OutputFolder;

// One QuickTime movie file being muxed. The file is created exclusively at
// construction (an existing file is never touched).
//
// Nothing recorded may be lost to a kill, a crash or a power cut: while
// recording, the movie is written as fragments, each a self-contained piece
// of index and samples of every track that is flushed to the file at once,
// about every second and right after the first video frame. Whatever happens to the process, the file plays up to
// the last fragment written. complete() then turns the fragments into a
// standard movie with one index at the end, where the samples lie.
//
// A full disk must not cost what is already recorded: room for the index
// (and for the fragment the muxer still holds) is kept allocated past the
// data at all times. When that room cannot grow, the packet is refused and
// the movie completed at once into the room kept. A file that holds no video
// frame then, or when it is abandoned, is removed; any other is kept as far
// as it was written.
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
  // Rescales from the codec's time base and muxes; packets of one stream
  // come in decode order with their exact durations. Throws on an I/O
  // error, and when the disk has no room for the packet (the movie is then
  // completed without it, and every later packet is refused). Thread-safe.
  void writePacket(int streamIndex, AVPacket* packet, AVRational codecTimeBase);
  int64_t videoPacketsWritten() const { return videoPacketsWritten_.load(); }
  // Writes what the muxer holds as a fragment now (once the first fragment
  // can go). Packets after it need not follow on in time: a track's last
  // packet here may have been written with a provisional duration.
  void cutFragment();
  // Sets the duration the final index gives the stream's last packet.
  void setLastDuration(int streamIndex, int64_t duration, AVRational codecTimeBase);
  // Writes the last fragment and makes the file a standard movie; the file
  // is kept from then on. Throws "Cannot finish <path>: <reason>; the movie
  // is kept up to <t> s" when only the fragments could be kept.
  void complete();
  // Stops writing: the file is kept as far as it was written when that holds
  // a video frame, and removed otherwise (idempotent).
  void abandon();

 private:
  void closeOutput() REQUIRES(muxMutex_);
  void completeLocked() REQUIRES(muxMutex_);
  void abandonLocked() REQUIRES(muxMutex_);
  // Writes what the muxer holds as one fragment; throws on failure, after
  // cutting the file back to the last whole fragment.
  void flushFragment() REQUIRES(muxMutex_);
  bool cutsFragmentBefore(int streamIndex, double time) const REQUIRES(muxMutex_);
  bool firstFragmentReady() const REQUIRES(muxMutex_);
  // "; the movie is kept up to <t> s"
  std::string keptText() const REQUIRES(muxMutex_);
  // Makes the allocation past the data cover a packet of `bytes` and the
  // index; false (errno set) when the disk has no room for it.
  bool reserveFor(int64_t bytes) REQUIRES(muxMutex_);
  // Gives back the room allocated past the end of the file.
  void releaseRoom() REQUIRES(muxMutex_);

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
  int64_t dataStart_ GUARDED_BY(muxMutex_) = 0;      // where the first fragment goes
  int64_t bytesSubmitted_ GUARDED_BY(muxMutex_) = 0;  // packet bytes handed to the muxer
  int64_t reservedEnd_ GUARDED_BY(muxMutex_) = 0;    // the file's blocks are allocated up to here
  std::string refusal_ GUARDED_BY(muxMutex_);        // why packets are refused, once the room ran out
  std::atomic<int64_t> packetsWritten_{0};
  std::atomic<int64_t> videoPacketsWritten_{0};
  std::vector<bool> videoStreams_ GUARDED_BY(muxMutex_);  // by stream index
  // Fragments.
  std::vector<MuxedTrack> tracks_ GUARDED_BY(muxMutex_);  // what was muxed, for the final index
  std::vector<std::optional<double>> fragmentStart_ GUARDED_BY(muxMutex_);  // per stream, seconds
  std::vector<bool> streamStarted_ GUARDED_BY(muxMutex_);
  bool fragmentHasVideo_ GUARDED_BY(muxMutex_) = false;
  double fragmentVideoEnd_ GUARDED_BY(muxMutex_) = 0;  // seconds
  bool headerFlushed_ GUARDED_BY(muxMutex_) = false;   // the first fragment (with the track headers) is out
  int64_t fragmentsEnd_ GUARDED_BY(muxMutex_) = 0;     // the file holds whole fragments up to here
  bool videoOnDisk_ GUARDED_BY(muxMutex_) = false;
  double videoOnDiskEnd_ GUARDED_BY(muxMutex_) = 0;  // seconds of video in whole fragments
};

}  // namespace vorlet
