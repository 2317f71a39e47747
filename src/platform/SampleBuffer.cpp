/*
 * Allocates frames with all planes in one 64-byte-aligned block, and copies a sample with another
 * sample's timing.
 */
#include "platform/SampleBuffer.hpp"

#include <cstdlib>

namespace vorlet {

// Example: I420 at 5x3 gives chroma 3x2, so the planes take 15, 6 and 6 bytes (27), and the
// allocation is 128 bytes.
std::shared_ptr<VideoFrame> VideoFrame::allocate(PixelFormat format, int width, int height) {
  auto frame = std::make_shared<VideoFrame>();
  frame->format = format;
  frame->width = width;
  frame->height = height;
  size_t w = static_cast<size_t>(width > 0 ? width : 0);
  size_t h = static_cast<size_t>(height > 0 ? height : 0);
  // Chroma sizes round up, so an odd width or height still gets a chroma sample for its last
  // pixel.
  size_t cw = (w + 1) / 2;
  size_t ch = (h + 1) / 2;
  size_t sizes[3] = {0, 0, 0};
  switch (format) {
    case PixelFormat::I420:
      frame->strides[0] = static_cast<int>(w);
      frame->strides[1] = frame->strides[2] = static_cast<int>(cw);
      sizes[0] = w * h;
      sizes[1] = sizes[2] = cw * ch;
      break;
    case PixelFormat::NV12:
      frame->strides[0] = static_cast<int>(w);
      frame->strides[1] = static_cast<int>(cw * 2);
      sizes[0] = w * h;
      sizes[1] = cw * 2 * ch;
      break;
    case PixelFormat::BGRX:
      frame->strides[0] = static_cast<int>(w * 4);
      sizes[0] = w * 4 * h;
      break;
    case PixelFormat::YUYV422:
      // Each pair of pixels takes four bytes, so an odd width is padded to a whole pair.
      frame->strides[0] = static_cast<int>(cw * 4);
      sizes[0] = cw * 4 * h;
      break;
    case PixelFormat::RGB24:
      frame->strides[0] = static_cast<int>(w * 3);
      sizes[0] = w * 3 * h;
      break;
  }
  size_t total = sizes[0] + sizes[1] + sizes[2];
  // 64-byte alignment suits the SIMD converters.
  size_t alloc = ((total + 63) / 64) * 64 + 64;
  std::shared_ptr<uint8_t> mem(static_cast<uint8_t*>(std::aligned_alloc(64, alloc)), std::free);
  uint8_t* base = mem.get();
  frame->planes[0] = base;
  // Planes a format does not use stay null.
  frame->planes[1] = sizes[1] ? base + sizes[0] : nullptr;
  frame->planes[2] = sizes[2] ? base + sizes[0] + sizes[1] : nullptr;
  // The frame keeps the block alive, as do frames that share this storage.
  frame->storage = mem;
  return frame;
}

std::optional<SampleBuffer> copySampleBufferWithNewTiming(const SampleBuffer& completeFrame,
                                                          const SampleBuffer& idleFrame) {
  if (!idleFrame.isValid() || !idleFrame.presentationTimeStamp.isValid()) return std::nullopt;
  // The copy shares the pixel payload with the complete frame.
  SampleBuffer copy = completeFrame;
  copy.presentationTimeStamp = idleFrame.presentationTimeStamp;
  copy.duration = idleFrame.duration;
  return copy;
}

}  // namespace vorlet
