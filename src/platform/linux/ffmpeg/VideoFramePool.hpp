#pragma once
#include <cstddef>
#include <memory>
#include <vector>

#include "platform/SampleBuffer.hpp"

namespace vorlet {

// I420 frames reused once every queue and encoder has let go of them: a
// fresh multi-megabyte buffer per frame costs more in page faults than
// converting into it. Used by one capture thread only.
class VideoFramePool {
 public:
  // A frame of this size that nobody else holds any more, or a new one. A
  // new size lets go of the frames of the old one.
  std::shared_ptr<VideoFrame> take(int width, int height);

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<std::shared_ptr<VideoFrame>> frames_;
};

}  // namespace vorlet
