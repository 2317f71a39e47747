#pragma once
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

// H.264 (libx264, Constrained Baseline) video track.
class FFmpegVideoEncoder : public FFmpegTrackEncoder {
 public:
  FFmpegVideoEncoder(const VideoOutputSettings& settings, std::shared_ptr<MovieTimeline> timeline);
  void open(FFmpegMovieFile& file) override;
  void encode(const SampleBuffer& sample) override;
  void finish() override;

 private:
  // The track's picture for a frame; nothing for a frame without pixels.
  AVFrame* picture(const VideoFrame& frame);
  void send(AVFrame* frame);
  void writePending(int64_t duration);

  const VideoFraming framing_;
  const std::shared_ptr<MovieTimeline> timeline_;
  FFmpegMovieFile* file_ = nullptr;
  int streamIndex_ = -1;
  CodecContextPtr codec_;
  SwsPtr scaler_;
  FramePtr scaled_;
  FramePtr wrapped_;
  PacketPtr packet_;
  // Each packet waits for the next one, whose time gives its duration.
  PacketPtr pending_;
  std::optional<int64_t> lastPts_;
  int64_t lastFrameDuration_ = 0;
};

}  // namespace vorlet
