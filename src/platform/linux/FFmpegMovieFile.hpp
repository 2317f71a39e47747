#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace vorlet {

// One QuickTime movie file being muxed. The file is created exclusively at
// construction (an existing file is never touched) and removed again unless
// the movie was completed. Packets may come from several threads.
class FFmpegMovieFile {
 public:
  // Throws MovieWriterError "Cannot create <path>: <reason>".
  explicit FFmpegMovieFile(std::string path);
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
  // error. Thread-safe.
  void writePacket(int streamIndex, AVPacket* packet, AVRational codecTimeBase);
  int64_t packetsWritten() const { return packetsWritten_.load(); }
  // Writes the index; the file is kept from then on. Throws on failure.
  void complete();
  // Closes and removes the file (idempotent).
  void discard();

 private:
  void closeOutput();

  const std::string path_;
  int fd_ = -1;
  AVFormatContext* format_ = nullptr;
  AVIOContext* io_ = nullptr;
  std::mutex muxMutex_;  // guards format_ and its streams once writing
  bool headerWritten_ = false;
  bool kept_ = false;
  std::atomic<int64_t> packetsWritten_{0};
};

}  // namespace vorlet
