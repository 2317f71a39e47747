#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/Geometry.hpp"
#include "platform/MovieWriter.hpp"
#include "platform/linux/ffmpeg/FFmpegHandles.hpp"
#include "platform/linux/ffmpeg/FFmpegTrackEncoder.hpp"

namespace vorlet {

// How a source frame becomes a picture of the track: which region is taken
// and whether it must be scaled. The requested size is cut to whole pixels;
// the encoded size drops a last odd column or row (4:2:0 needs even sizes),
// which never causes scaling by itself.
struct VideoFraming {
  int requestedWidth = 0;
  int requestedHeight = 0;
  int encodedWidth = 0;
  int encodedHeight = 0;
  bool aspectFill = false;

  static VideoFraming fromSettings(const VideoOutputSettings& settings);
  bool isUsable() const { return encodedWidth >= 2 && encodedHeight >= 2; }
  PixelRect sourceRect(int frameWidth, int frameHeight) const;
  // True when the source rect has the encoded size (only cropping needed).
  bool needsScaling(const PixelRect& source) const {
    return source.width != encodedWidth || source.height != encodedHeight;
  }
};

// H.264 (libx264, Constrained Baseline) video track with a key frame at
// least every two seconds of movie time, so a player or editor seeking
// anywhere lands within two seconds. A still screen delivers no frames, so
// while none comes the last picture is encoded again as a key frame when
// one is due (and once soon after the first frame), and the last packet is
// written without waiting for the next (see kEarlyWrite) so the file holds
// what the screen shows.
class FFmpegVideoEncoder : public FFmpegTrackEncoder {
 public:
  FFmpegVideoEncoder(const VideoOutputSettings& settings, std::shared_ptr<MovieTimeline> timeline);
  void open(FFmpegMovieFile& file) override;
  void encode(const SampleBuffer& sample) override;
  void idle() override;
  void finish() override;

 private:
  using Clock = std::chrono::steady_clock;
  // The track's picture for a frame; nothing for a frame without pixels.
  AVFrame* picture(const VideoFrame& frame);
  // A picture buffer that neither the encoder nor lastPicture_ holds.
  AVFrame* freePictureBuffer();
  // Encodes `frame` at pts, as a key frame when one is due.
  void encodePicture(AVFrame* frame, int64_t pts);
  // The last picture again at pts.
  void repeatPicture(int64_t pts);
  // Repeats that keep key frames at most kKeyInterval apart up to pts.
  void repeatUpTo(int64_t pts);
  bool beforeEnd(int64_t pts) const;
  void send(AVFrame* frame);
  // `early`: written before the next packet came, with a provisional
  // duration.
  void writePending(int64_t duration, bool early = false);

  const VideoFraming framing_;
  const std::shared_ptr<MovieTimeline> timeline_;
  FFmpegMovieFile* file_ = nullptr;
  int streamIndex_ = -1;
  CodecContextPtr codec_;
  SwsPtr scaler_;
  FramePtr scaled_[2];
  FramePtr wrapped_;
  FramePtr lastPicture_;
  FramePtr repeat_;
  PacketPtr packet_;
  // Each packet waits for the next one, whose time gives its duration.
  PacketPtr pending_;
  std::optional<int64_t> lastPts_;
  std::optional<int64_t> lastKeyPts_;
  int64_t picturesEncoded_ = 0;
  // The last frame's pts and when it came, to tell the movie's time while
  // no frame comes.
  Clock::time_point lastFrameArrival_;
  int64_t lastFrameDuration_ = 0;
  // The last packet written, when it was written early.
  std::optional<int64_t> earlyPts_;
};

}  // namespace vorlet
