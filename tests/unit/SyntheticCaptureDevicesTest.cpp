/*
 * Tests the synthetic capture devices that makeSyntheticCaptureDevice builds by kind name. It
 * checks the size each kind streams for a request, which frames carry format descriptions, the
 * camera test pattern and its motion, that silent kinds send nothing, and that unknown kinds give
 * no device. collect starts a source, keeps the first `wanted` buffers, waits up to `limit` and
 * then stops it. cr and cb read the half-resolution chroma planes.
 */
#include "SyntheticCaptureDevices.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

namespace vorlet {
namespace {

using namespace std::chrono_literals;

// Collects the first `wanted` buffers of a source, waiting at most `limit`.
std::vector<SampleBuffer> collect(CaptureSource& source, size_t wanted, std::chrono::milliseconds limit) {
  // The callback and the waiting test share `buffers` through this mutex and condition variable.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<SampleBuffer> buffers;
  source.start([&](const SampleBuffer& b) {
    std::lock_guard<std::mutex> lock(mutex);
    // Buffers beyond `wanted` are dropped, so the result never exceeds it.
    if (buffers.size() < wanted) buffers.push_back(b);
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait_for(lock, limit, [&] { return buffers.size() >= wanted; });
  }
  // Stops only after the wait, so on timeout the result holds fewer than `wanted` buffers.
  source.stop();
  return buffers;
}

// Plane 2 holds Cr and plane 1 holds Cb, each at half width and height. For example, pixel (634,
// 240) reads row 120, column 317 of the plane.
int cr(const SampleBuffer& b, int x, int y) { return b.video->planes[2][(y / 2) * b.video->strides[2] + x / 2]; }
int cb(const SampleBuffer& b, int x, int y) { return b.video->planes[1][(y / 2) * b.video->strides[1] + x / 2]; }

TEST(SyntheticCaptureDevices, VideoKindsSendTheirSizeAndFormatDescriptions) {
  struct Case {
    const char* kind;
    VideoCaptureRequest request;
    int width, height;
    // Number of leading frames sent without a format description; "phone-noformat" sends its first
    // 10 without one.
    size_t withoutFormat;
  };
  const VideoCaptureRequest preset{640, 480};
  // The V4L2 kinds choose their size as a real device would: the preset for
  // a camera, the largest size without one.
  for (const Case& c : {Case{"camera", preset, 640, 480, 0}, Case{"camera", {}, 1280, 720, 0},
                        Case{"camera-mjpeg", preset, 640, 480, 0}, Case{"capture-card", {}, 1280, 720, 0},
                        Case{"phone", {}, 1170, 2532, 0}, Case{"phone-odd", {}, 1171, 2533, 0},
                        Case{"phone-noformat", {}, 1170, 2532, 10}}) {
    auto source = makeSyntheticCaptureDevice(c.kind)->openVideo(c.request);
    auto buffers = collect(*source, 12, 10000ms);
    ASSERT_EQ(buffers.size(), 12u) << c.kind;
    for (size_t i = 0; i < buffers.size(); ++i) {
      const auto& b = buffers[i];
      EXPECT_EQ(b.video->width, c.width) << c.kind;
      EXPECT_EQ(b.video->height, c.height) << c.kind;
      // Each frame from index withoutFormat onward must carry a description matching its size.
      EXPECT_EQ(b.formatDescription.has_value(), i >= c.withoutFormat) << c.kind << " frame " << i;
      if (b.formatDescription) {
        EXPECT_EQ(b.formatDescription->width, c.width);
        EXPECT_EQ(b.formatDescription->height, c.height);
      }
      EXPECT_TRUE(b.presentationTimeStamp.isValid() && b.duration.isValid());
    }
  }
}

TEST(SyntheticCaptureDevices, CameraPatternHasColouredEdgesOutsideTheCentreSquareAndMoves) {
  auto source = makeSyntheticCaptureDevice("camera")->openVideo({640, 480});
  auto frames = collect(*source, 2, 10000ms);
  ASSERT_EQ(frames.size(), 2u);
  const auto& f = frames[0];
  EXPECT_GT(cr(f, 5, 240), 200);   // red at the left edge
  EXPECT_GT(cb(f, 634, 240), 200); // blue at the right edge
  // In a 640x480 frame the centred 480x480 square spans x 80..559, so 80 and 559 are its edges.
  // The coloured bars fill the 80 columns on each side.
  for (int x : {80, 120, 559}) {   // the centre 480x480 square is free of both
    EXPECT_LT(cr(f, x, 10), 150);
    EXPECT_LT(cb(f, x, 10), 150);
  }
  // The two frames differ somewhere in their first 640*480 luma bytes, showing that the pattern
  // moves.
  EXPECT_NE(std::vector<uint8_t>(f.video->planes[0], f.video->planes[0] + 640 * 480),
            std::vector<uint8_t>(frames[1].video->planes[0], frames[1].video->planes[0] + 640 * 480));
}

TEST(SyntheticCaptureDevices, SilentKindsOpenButSendNothing) {
  for (const char* kind : {"camera-silent", "phone-silent"}) {
    auto source = makeSyntheticCaptureDevice(kind)->openVideo({});
    // A silent kind opens without error yet delivers nothing within 300 ms.
    EXPECT_TRUE(collect(*source, 1, 300ms).empty()) << kind;
  }
}

// An unrecognised kind yields nullptr rather than a device.
TEST(SyntheticCaptureDevices, UnknownKindGivesNoDevice) { EXPECT_EQ(makeSyntheticCaptureDevice("toaster"), nullptr); }

}  // namespace
}  // namespace vorlet
