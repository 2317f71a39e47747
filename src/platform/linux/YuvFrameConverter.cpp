#include "platform/linux/YuvFrameConverter.hpp"

#include <libyuv.h>

namespace vorlet {

namespace {
// More than the stream's queue and an encoder's queue hold at once.
constexpr size_t kPoolLimit = 16;
}  // namespace

YuvFrameConverter::YuvFrameConverter(int outputWidth, int outputHeight)
    : outputWidth_(outputWidth), outputHeight_(outputHeight) {}

std::shared_ptr<VideoFrame> YuvFrameConverter::freeFrame() {
  for (const auto& frame : pool_) {
    // Only the pool holds the frame and its pixels: no one can take a new
    // reference any more, so it is safe to overwrite.
    if (frame.use_count() == 1 && frame->storage.use_count() == 1) return frame;
  }
  auto frame = VideoFrame::allocate(PixelFormat::I420, outputWidth_, outputHeight_);
  if (pool_.size() < kPoolLimit) pool_.push_back(frame);
  return frame;
}

std::shared_ptr<VideoFrame> YuvFrameConverter::convert(const uint8_t* bgrx, int stride, int width, int height) {
  if (width <= 0 || height <= 0 || outputWidth_ <= 0 || outputHeight_ <= 0) return nullptr;
  const uint8_t* source = bgrx;
  int sourceStride = stride;
  if (width != outputWidth_ || height != outputHeight_) {
    scaled_.resize(static_cast<size_t>(outputWidth_) * outputHeight_ * 4);
    if (libyuv::ARGBScale(bgrx, stride, width, height, scaled_.data(), outputWidth_ * 4, outputWidth_,
                          outputHeight_, libyuv::kFilterBilinear) != 0) {
      return nullptr;
    }
    source = scaled_.data();
    sourceStride = outputWidth_ * 4;
  }
  std::shared_ptr<VideoFrame> frame = freeFrame();
  if (libyuv::ARGBToI420(source, sourceStride, frame->mutablePlane(0), frame->strides[0], frame->mutablePlane(1),
                         frame->strides[1], frame->mutablePlane(2), frame->strides[2], outputWidth_,
                         outputHeight_) != 0) {
    return nullptr;
  }
  return frame;
}

}  // namespace vorlet
