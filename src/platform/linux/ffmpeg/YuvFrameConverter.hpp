#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/SampleBuffer.hpp"
#include "platform/linux/ffmpeg/VideoFramePool.hpp"

namespace vorlet {

// Scales a BGRX image into the stream's output size and converts it to I420.
class YuvFrameConverter {
 public:
  YuvFrameConverter(int outputWidth, int outputHeight);
  // Null when the source or output size is empty. With `fit` the image
  // keeps its proportions: scaled to fit, centred, black bars around it.
  std::shared_ptr<VideoFrame> convert(const uint8_t* bgrx, int stride, int width, int height, bool fit = false);

 private:
  const int outputWidth_;
  const int outputHeight_;
  std::vector<uint8_t> scaled_;  // reused between frames
  // Where the last fitted image went in scaled_; the bars around it are black.
  int fitX_ = -1, fitY_ = -1, fitWidth_ = -1, fitHeight_ = -1;
  VideoFramePool pool_;          // touched only by the capture thread
};

}  // namespace vorlet
