#pragma once
#include <cstdint>
#include <optional>
#include <vector>

namespace vorlet {

// A frame interval in seconds, numerator / denominator (1/30 is 30 fps).
struct V4L2Interval {
  uint32_t numerator = 0;
  uint32_t denominator = 0;
  double seconds() const { return denominator ? static_cast<double>(numerator) / denominator : 0.0; }
};

struct V4L2SizeOffer {
  int width = 0;
  int height = 0;
  // The intervals the device offers at this size; empty when it does not say.
  std::vector<V4L2Interval> intervals;
};

// One pixel format a device offers, with its sizes (VIDIOC_ENUM_FMT,
// VIDIOC_ENUM_FRAMESIZES, VIDIOC_ENUM_FRAMEINTERVALS).
struct V4L2FormatOffer {
  uint32_t pixelFormat = 0;  // V4L2 fourcc
  std::vector<V4L2SizeOffer> sizes;
};

struct V4L2FormatRequest {
  // A camera asks for this size (the session preset); a capture device
  // without one records at its own size.
  std::optional<int> width;
  std::optional<int> height;
  // The size the device is set to now, used when it lists no sizes.
  int currentWidth = 0;
  int currentHeight = 0;
};

struct V4L2FormatChoice {
  uint32_t pixelFormat = 0;
  int width = 0;
  int height = 0;
  V4L2Interval interval;  // 0/0: leave the device's rate alone
};

inline constexpr double kV4L2WantedFramesPerSecond = 30.0;

// Picks size, format and frame rate:
// - size: with a requested size, that size when offered, else the smallest
//   offered size of the same shape that is at least as large, else the
//   offered size closest in area (the larger on a tie); without one, the
//   largest offered size, or the current size when none is listed;
// - format, at that size: one that reaches 30 fps, an uncompressed one before
//   MJPEG (no decoding, no compression artefacts); when none reaches 30 fps,
//   the fastest; formats the decoder does not take are never chosen;
// - rate: 1/30 s when offered, else the offered interval closest to it among
//   those reaching 30 fps, else the shortest offered.
// Nothing when no offered format can be decoded.
std::optional<V4L2FormatChoice> chooseV4L2Format(const std::vector<V4L2FormatOffer>& offers,
                                                 const V4L2FormatRequest& request);

}  // namespace vorlet
