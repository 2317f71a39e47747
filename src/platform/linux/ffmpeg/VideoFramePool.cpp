#include "platform/linux/ffmpeg/VideoFramePool.hpp"

namespace vorlet {

namespace {
// More than a capture stream's queue and an encoder's queue hold at once.
constexpr size_t kPoolLimit = 16;
}  // namespace

std::shared_ptr<VideoFrame> VideoFramePool::take(int width, int height) {
  if (width != width_ || height != height_) {
    frames_.clear();
    width_ = width;
    height_ = height;
  }
  for (const auto& frame : frames_) {
    // Only the pool holds the frame and its pixels: no one can take a new
    // reference any more, so it is safe to overwrite.
    if (frame.use_count() == 1 && frame->storage.use_count() == 1) return frame;
  }
  auto frame = VideoFrame::allocate(PixelFormat::I420, width, height);
  if (frames_.size() < kPoolLimit) frames_.push_back(frame);
  return frame;
}

}  // namespace vorlet
