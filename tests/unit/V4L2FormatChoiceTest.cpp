/*
 * Checks chooseV4L2Format, which picks a pixel format, frame size and frame interval from what a
 * V4L2 device offers, given a request. Each case lists per-format offers of sizes and their
 * intervals, one request, and the choice expected, or none. The cases show the order of decisions:
 * a size is settled first, then the format that reaches 30 fps there, then the interval nearest to
 * 30 fps. Formats other than YUYV, MJPEG and NV12 are dropped before any of this.
 */
#include "platform/linux/v4l2/V4L2FormatChoice.hpp"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

namespace vorlet {
namespace {

// Intervals are seconds per frame as numerator over denominator, so k30 is 1/30 s and kNtsc30,
// 1001/30000 s, is about 29.97 fps.
constexpr V4L2Interval k60{1, 60};
constexpr V4L2Interval k30{1, 30};
constexpr V4L2Interval kNtsc30{1001, 30000};
constexpr V4L2Interval k15{1, 15};
constexpr V4L2Interval k10{1, 10};
constexpr V4L2Interval k5{1, 5};
constexpr uint32_t YUYV = V4L2_PIX_FMT_YUYV;
constexpr uint32_t MJPG = V4L2_PIX_FMT_MJPEG;
constexpr uint32_t NV12 = V4L2_PIX_FMT_NV12;
constexpr uint32_t H264 = V4L2_PIX_FMT_H264;

// An empty expected means no format the decoder takes was offered.
struct Case {
  const char* what;
  std::vector<V4L2FormatOffer> offers;
  V4L2FormatRequest request;
  std::optional<V4L2FormatChoice> expected;
};

// The cases show what these requests mean. The camera request aims at 640x480. The capture-device
// request leaves that size open and carries 1280x720, which is what comes back when the device
// lists no sizes.
const V4L2FormatRequest kCamera{640, 480, 0, 0};
const V4L2FormatRequest kCaptureDevice{std::nullopt, std::nullopt, 1280, 720};

TEST(V4L2FormatChoice, PicksSizeThenTheFormatReaching30FpsThenAsksFor30Fps) {
  // In the third case 640x480 is missing, so of the 4:3 sizes at least that large, 800x600 and
  // 1024x768, the smaller one is taken. YUYV reaches only 15 fps at 800x600, while MJPEG reaches
  // 30, so MJPEG wins.
  const std::vector<Case> cases{
      {"webcam, YUYV and MJPEG both at 30 fps at 640x480: uncompressed wins",
       {{YUYV, {{1280, 720, {k10, k5}}, {640, 480, {k30, k15}}}}, {MJPG, {{1280, 720, {k30}}, {640, 480, {k30}}}}},
       kCamera, V4L2FormatChoice{YUYV, 640, 480, k30}},
      {"webcam listing MJPEG first: the same choice",
       {{MJPG, {{640, 480, {k30}}}}, {YUYV, {{640, 480, {k15, k30}}}}}, kCamera, V4L2FormatChoice{YUYV, 640, 480, k30}},
      {"webcam without 640x480: the smallest larger 4:3 size, where only MJPEG reaches 30 fps",
       {{YUYV, {{1280, 720, {k10}}, {800, 600, {k15}}, {1024, 768, {k10}}, {352, 288, {k30}}}},
        {MJPG, {{1280, 720, {k30}}, {800, 600, {k30}}, {1024, 768, {k30}}, {352, 288, {k30}}}}},
       kCamera, V4L2FormatChoice{MJPG, 800, 600, k30}},
      {"webcam without any 4:3 size at least 640x480: the size closest in area",
       {{YUYV, {{1280, 720, {k10}}, {320, 240, {k30}}, {640, 360, {k30}}}}}, kCamera,
       V4L2FormatChoice{YUYV, 640, 360, k30}},
      {"1080p capture card, YUYV at 5 fps and MJPEG at 30 fps: MJPEG at its largest size",
       {{YUYV, {{1920, 1080, {k5}}, {1280, 720, {k10}}, {640, 480, {k30}}}},
        {MJPG, {{1920, 1080, {k60, k30}}, {1280, 720, {k60, k30}}, {640, 480, {k30}}}}},
       kCaptureDevice, V4L2FormatChoice{MJPG, 1920, 1080, k30}},
      {"a device offering one odd size only, at 15 fps: that size, at the fastest rate",
       {{YUYV, {{1171, 657, {k5, k15}}}}}, kCamera, V4L2FormatChoice{YUYV, 1171, 657, k15}},
      {"the same odd device recorded at its own size", {{YUYV, {{1171, 657, {k15}}}}}, kCaptureDevice,
       V4L2FormatChoice{YUYV, 1171, 657, k15}},
      {"29.97 fps counts as 30; 60 fps is not asked for when 30 is there",
       {{NV12, {{640, 480, {k60, kNtsc30}}}}}, kCamera, V4L2FormatChoice{NV12, 640, 480, kNtsc30}},
      {"only 60 fps reaches 30: 60 rather than 15", {{YUYV, {{640, 480, {k15, k60}}}}}, kCamera,
       V4L2FormatChoice{YUYV, 640, 480, k60}},
      {"no format reaches 30 fps: the fastest, MJPEG on a tie losing to YUYV",
       {{MJPG, {{640, 480, {k15}}}}, {YUYV, {{640, 480, {k10}}}}, {NV12, {{640, 480, {k15}}}}}, kCamera,
       V4L2FormatChoice{NV12, 640, 480, k15}},
      {"rates not listed: asked for 30 fps", {{YUYV, {{640, 480, {}}}}}, kCamera,
       V4L2FormatChoice{YUYV, 640, 480, k30}},
      {"sizes not listed: a camera asks for the preset size", {{YUYV, {}}}, kCamera,
       V4L2FormatChoice{YUYV, 640, 480, k30}},
      {"sizes not listed: a capture device keeps its current size", {{MJPG, {}}}, kCaptureDevice,
       V4L2FormatChoice{MJPG, 1280, 720, k30}},
      {"formats the decoder does not take are never chosen, nor their sizes",
       {{H264, {{640, 480, {k30}}, {1920, 1080, {k30}}}}, {YUYV, {{1280, 720, {k10}}}}}, kCaptureDevice,
       V4L2FormatChoice{YUYV, 1280, 720, k10}},
      {"nothing decodable: no choice", {{H264, {{640, 480, {k30}}}}}, kCamera, std::nullopt},
      {"nothing offered: no choice", {}, kCamera, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = chooseV4L2Format(c.offers, c.request);
    // ASSERT_EQ returns from the whole test, so a case that wrongly finds or misses a choice stops
    // the remaining cases.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->pixelFormat, c.expected->pixelFormat) << c.what;
    EXPECT_EQ(got->width, c.expected->width) << c.what;
    EXPECT_EQ(got->height, c.expected->height) << c.what;
    // The interval is compared term by term, so 1001/30000 and 1/30 count as different results
    // even though both pass as 30 fps.
    EXPECT_EQ(got->interval.numerator, c.expected->interval.numerator) << c.what;
    EXPECT_EQ(got->interval.denominator, c.expected->interval.denominator) << c.what;
  }
}

}  // namespace
}  // namespace vorlet
