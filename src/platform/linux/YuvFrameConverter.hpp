#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/SampleBuffer.hpp"

namespace vorlet {

// Scales a BGRX image into the stream's output size and converts it to I420.
class YuvFrameConverter {
 public:
  YuvFrameConverter(int outputWidth, int outputHeight);
  // Null when the source or output size is empty.
  std::shared_ptr<VideoFrame> convert(const uint8_t* bgrx, int stride, int width, int height);

 private:
  // A frame of the pool that nobody else holds any more, or a new one.
  std::shared_ptr<VideoFrame> freeFrame();

  const int outputWidth_;
  const int outputHeight_;
  std::vector<uint8_t> scaled_;  // reused between frames
  // Frames are reused once the stream's queue and the encoder let go of
  // them: a fresh multi-megabyte buffer per frame costs more in page faults
  // than the conversion itself. Touched only by the capture thread.
  std::vector<std::shared_ptr<VideoFrame>> pool_;
};

}  // namespace vorlet
