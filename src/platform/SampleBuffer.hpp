#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/MediaTime.hpp"

namespace vorlet {

enum class PixelFormat {
  I420,    // planar Y, U, V (4:2:0)
  NV12,    // Y plane, interleaved UV plane
  BGRX,    // packed 32-bit B, G, R, unused (X11 ZPixmap on little-endian)
  YUYV422, // packed Y0 U Y1 V
  RGB24,   // packed R, G, B
};

// Pixels of one video frame. Planes point into `storage` (or memory that
// `storage` keeps alive); strides are in bytes.
struct VideoFrame {
  PixelFormat format = PixelFormat::I420;
  int width = 0;
  int height = 0;
  const uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  int strides[3] = {0, 0, 0};
  std::shared_ptr<void> storage;

  // Allocates a tightly packed frame of the given format and size.
  static std::shared_ptr<VideoFrame> allocate(PixelFormat format, int width, int height);
  uint8_t* mutablePlane(int i) const { return const_cast<uint8_t*>(planes[i]); }
};

enum class SampleFormat {
  S16,  // interleaved signed 16-bit
  F32,  // interleaved 32-bit float
};

// PCM audio of one buffer, interleaved.
struct AudioData {
  SampleFormat format = SampleFormat::S16;
  int sampleRate = 48000;
  int channels = 2;
  int64_t frameCount = 0;  // samples per channel
  std::vector<uint8_t> bytes;
};

// What a capture source says about the media of a buffer.
struct FormatDescription {
  enum class MediaType { video, audio } mediaType = MediaType::video;
  int32_t width = 0;   // video dimensions in pixels
  int32_t height = 0;
  int sampleRate = 0;  // audio
  int channels = 0;
};

// What a screen capture stream says of each frame it delivers. The values
// are fixed: tools print them, and a value outside the list is possible
// (and ignored by the recorders).
enum class FrameStatus : int64_t {
  complete = 0,
  idle = 1,
  blank = 2,
  suspended = 3,
  started = 4,
  stopped = 5,
};

// One captured sample: a video frame or a run of audio, with its timing on
// the capture clock. Cheap to copy: the payload is shared.
struct SampleBuffer {
  bool valid = true;
  MediaTime presentationTimeStamp = MediaTime::invalid();
  MediaTime duration = MediaTime::invalid();
  std::optional<FormatDescription> formatDescription;
  std::shared_ptr<const VideoFrame> video;
  std::shared_ptr<const AudioData> audio;
  // Set on the frames of a screen capture stream only.
  std::optional<FrameStatus> frameStatus;
  // Buffers of the same output its source dropped since the one it delivered
  // before this (a full queue); counted so a recording can say what it lost.
  uint32_t droppedBefore = 0;
  // Capture ticks of a screen stream that passed without a grab since the
  // frame delivered before this one (the tick came too late, or the content
  // could not be read).
  uint32_t missedTicksBefore = 0;

  bool isValid() const { return valid; }
};

// A copy of `completeFrame` (same pixels and status) carrying the timing
// of `idleFrame`; nothing when the idle frame has no valid timing. Captured
// samples are uncompressed and have no decode time of their own.
std::optional<SampleBuffer> copySampleBufferWithNewTiming(const SampleBuffer& completeFrame,
                                                          const SampleBuffer& idleFrame);

}  // namespace vorlet
