#include "platform/linux/ffmpeg/YuvFrameConverter.hpp"

#include <libyuv.h>

namespace vorlet {

YuvFrameConverter::YuvFrameConverter(int outputWidth, int outputHeight)
    : outputWidth_(outputWidth), outputHeight_(outputHeight) {}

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
  std::shared_ptr<VideoFrame> frame = pool_.take(outputWidth_, outputHeight_);
  if (libyuv::ARGBToI420(source, sourceStride, frame->mutablePlane(0), frame->strides[0], frame->mutablePlane(1),
                         frame->strides[1], frame->mutablePlane(2), frame->strides[2], outputWidth_,
                         outputHeight_) != 0) {
    return nullptr;
  }
  return frame;
}

}  // namespace vorlet
