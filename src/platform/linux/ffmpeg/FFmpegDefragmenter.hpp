#pragma once
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace vorlet {

// The timing of one packet as it was muxed, in its stream's time base.
struct MuxedPacket {
  int64_t pts = 0;
  int64_t dts = 0;
  int64_t duration = 0;
  bool key = false;
};

// What one track of a fragmented movie was muxed from.
struct MuxedTrack {
  const AVCodecParameters* parameters = nullptr;  // the encoder's
  AVRational timeBase{1, 1};
  std::vector<MuxedPacket> packets;  // in decode order
};

// Turns a fragmented QuickTime file into a standard one where it lies: the
// samples stay where the fragments put them, a complete index (moov) is
// appended after them, and the fragments' own headers (the first moov and
// every moof) become free space. Nothing is copied, so it needs no room
// beyond the index and takes a read of the file. Throws std::runtime_error
// with the reason; the file then ends at `end` again, still fragmented.
class FFmpegDefragmenter {
 public:
  // `fd` is open for writing on the file, which holds whole fragments up to
  // `end`.
  FFmpegDefragmenter(int fd, int64_t end, const std::vector<MuxedTrack>& tracks);
  void run();

 private:
  // Writes the index after `end_`, pointing into the fragments.
  void appendIndex(int readFd);
  // Marks the fragments' headers as free space.
  void freeFragmentHeaders(int readFd);

  const int fd_;
  const int64_t end_;
  const std::vector<MuxedTrack>& tracks_;
};

}  // namespace vorlet
