#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/SampleBuffer.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace vorlet {

class FFmpegMovieFile;
class MovieTimeline;

// Encodes the samples of one track into packets of one stream of a movie
// file. Used by one thread at a time; errors are thrown as
// std::runtime_error and end the movie.
class FFmpegTrackEncoder {
 public:
  virtual ~FFmpegTrackEncoder() = default;
  // Opens the codec and adds the track to the file.
  virtual void open(FFmpegMovieFile& file) = 0;
  // Samples without a timeline start, or before it, are not written.
  virtual void encode(const SampleBuffer& sample) = 0;
  // Called on the track's thread when no sample has come for a while.
  virtual void idle() {}
  // Drains the codec; the track ends at the timeline's end when known.
  virtual void finish() = 0;
  // Samples given to encode() that could not be placed in the track.
  uint64_t leftOut() const { return leftOut_.load(); }

 protected:
  std::atomic<uint64_t> leftOut_{0};
};

}  // namespace vorlet
