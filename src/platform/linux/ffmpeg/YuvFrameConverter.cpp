/*
 * Turns one BGRX capture image into an I420 frame of the fixed output size, taken from pool_.
 * convert either fits the image with black bars, stretches it, or uses the caller's pixels as they
 * are; the first two stage the result in scaled_ before libyuv converts it. scaled_ and the last
 * fit placement persist between calls, so the bars are painted only when the layout changes.
 * Neither the pool nor the buffer is locked, so every call must come from the same thread.
 */
#include "platform/linux/ffmpeg/YuvFrameConverter.hpp"

#include <libyuv.h>

#include <algorithm>
#include <cstdint>

namespace vorlet {

YuvFrameConverter::YuvFrameConverter(int outputWidth, int outputHeight)
    : outputWidth_(outputWidth), outputHeight_(outputHeight) {}

std::shared_ptr<VideoFrame> YuvFrameConverter::convert(const uint8_t* bgrx, int stride, int width, int height,
                                                       bool fit) {
  if (width <= 0 || height <= 0 || outputWidth_ <= 0 || outputHeight_ <= 0) return nullptr;
  const uint8_t* source = bgrx;
  int sourceStride = stride;
  if (fit && (width != outputWidth_ || height != outputHeight_)) {
    // The side that fills the output decides the scale; the other side is
    // rounded to whole pixels and centred.
    int fitWidth = outputWidth_, fitHeight = outputHeight_;
    // Compares the aspect ratios by cross-multiplying in 64 bits. For example, 1920x1080 into
    // 1280x1024: 1920*1024 >= 1080*1280, so the width fills. The height becomes (1080*1280 + 960)
    // / 1920 = 720, centred at y = 152.
    if (static_cast<int64_t>(width) * outputHeight_ >= static_cast<int64_t>(height) * outputWidth_) {
      // Adding half the divisor rounds to the nearest pixel instead of down.
      fitHeight = static_cast<int>((static_cast<int64_t>(height) * outputWidth_ + width / 2) / width);
    } else {
      fitWidth = static_cast<int>((static_cast<int64_t>(width) * outputHeight_ + height / 2) / height);
    }
    // Extreme shapes can round to zero, for example 10000x1 into 100x100 gives a height of 0.
    // Clamping keeps at least one pixel.
    fitWidth = std::clamp(fitWidth, 1, outputWidth_);
    fitHeight = std::clamp(fitHeight, 1, outputHeight_);
    const int fitX = (outputWidth_ - fitWidth) / 2, fitY = (outputHeight_ - fitHeight) / 2;
    const size_t bytes = static_cast<size_t>(outputWidth_) * outputHeight_ * 4;
    // ARGBScale writes only inside the fit rectangle, so when the size and placement are
    // unchanged, the bars from earlier frames are still black and need no repaint.
    if (scaled_.size() != bytes || fitX != fitX_ || fitY != fitY_ || fitWidth != fitWidth_ ||
        fitHeight != fitHeight_) {
      scaled_.resize(bytes);
      // Opaque black: BGRX 0, 0, 0 with the unused byte set.
      libyuv::ARGBRect(scaled_.data(), outputWidth_ * 4, 0, 0, outputWidth_, outputHeight_, 0xff000000u);
      fitX_ = fitX, fitY_ = fitY, fitWidth_ = fitWidth, fitHeight_ = fitHeight;
    }
    // Rows keep the full output stride, so the scaled image lands inside the padded buffer.
    uint8_t* inside = scaled_.data() + (static_cast<size_t>(fitY) * outputWidth_ + fitX) * 4;
    if (libyuv::ARGBScale(bgrx, stride, width, height, inside, outputWidth_ * 4, fitWidth, fitHeight,
                          libyuv::kFilterBilinear) != 0) {
      return nullptr;
    }
    source = scaled_.data();
    sourceStride = outputWidth_ * 4;
  } else if (width != outputWidth_ || height != outputHeight_) {
    // The stretch fills all of scaled_, so invalidating the placement forces the bars to be
    // repainted when fit mode comes back.
    fitX_ = -1;  // the bars, if any, are overwritten
    scaled_.resize(static_cast<size_t>(outputWidth_) * outputHeight_ * 4);
    if (libyuv::ARGBScale(bgrx, stride, width, height, scaled_.data(), outputWidth_ * 4, outputWidth_,
                          outputHeight_, libyuv::kFilterBilinear) != 0) {
      return nullptr;
    }
    source = scaled_.data();
    sourceStride = outputWidth_ * 4;
  }
  // When no scaling ran, source is still the caller's buffer with its own stride.
  std::shared_ptr<VideoFrame> frame = pool_.take(outputWidth_, outputHeight_);
  if (libyuv::ARGBToI420(source, sourceStride, frame->mutablePlane(0), frame->strides[0], frame->mutablePlane(1),
                         frame->strides[1], frame->mutablePlane(2), frame->strides[2], outputWidth_,
                         outputHeight_) != 0) {
    return nullptr;
  }
  return frame;
}

}  // namespace vorlet
