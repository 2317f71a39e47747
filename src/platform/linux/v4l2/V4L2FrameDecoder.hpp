#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/SampleBuffer.hpp"
#include "platform/linux/ffmpeg/FFmpegHandles.hpp"
#include "platform/linux/ffmpeg/VideoFramePool.hpp"

namespace vorlet {

// Rank of a V4L2 pixel format among those the decoder takes, lower first;
// nothing for a format it does not take.
std::optional<int> v4l2FormatPreference(uint32_t pixelFormat);
// "YUYV", "MJPG", ...: the fourcc as text, for messages.
std::string v4l2FormatName(uint32_t pixelFormat);

// Turns the buffers of one negotiated V4L2 format into I420 frames of the
// negotiated size: raw YUV and RGB layouts converted, MJPEG decoded first.
// Used by one capture thread.
class V4L2FrameDecoder {
 public:
  // Throws CaptureDeviceError for a format it does not take.
  V4L2FrameDecoder(uint32_t pixelFormat, int width, int height, int bytesPerLine);
  V4L2FrameDecoder(const V4L2FrameDecoder&) = delete;
  V4L2FrameDecoder& operator=(const V4L2FrameDecoder&) = delete;

  // Null for a buffer that is short, cannot be decoded, or decodes to
  // another size: the caller skips it.
  std::shared_ptr<VideoFrame> decode(const uint8_t* data, size_t size);

 private:
  std::shared_ptr<VideoFrame> convert(const uint8_t* const planes[4], const int strides[4], int sourceFormat,
                                      bool fullRange);
  std::shared_ptr<VideoFrame> decodeJpeg(const uint8_t* data, size_t size);

  const uint32_t pixelFormat_;
  const int width_;
  const int height_;
  const int bytesPerLine_;
  CodecContextPtr jpegDecoder_;  // MJPEG only
  PacketPtr packet_;
  FramePtr decoded_;
  SwsPtr scaler_;
  VideoFramePool pool_;
};

}  // namespace vorlet
