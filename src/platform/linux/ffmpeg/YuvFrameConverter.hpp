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
  // Null when the source or output size is empty.
  std::shared_ptr<VideoFrame> convert(const uint8_t* bgrx, int stride, int width, int height);

 private:
  const int outputWidth_;
  const int outputHeight_;
  std::vector<uint8_t> scaled_;  // reused between frames
  VideoFramePool pool_;          // touched only by the capture thread
};

}  // namespace vorlet
