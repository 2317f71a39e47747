/*
 * Tests V4L2CaptureSource against SyntheticV4L2Device. Every accepted pixel layout must arrive as
 * the same limited-range I420 picture, and damaged frames are skipped and counted. An unplug or a
 * mid-stream size change ends capture with one stderr line, and frames use the size the device
 * actually set. The reader waits for readiness instead of polling, and a device with no decodable
 * format is refused at construction. `capture` runs a source until enough frames arrive, it ends
 * or the deadline passes, then collects its counters.
 */
#include "platform/linux/v4l2/V4L2CaptureSource.hpp"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "SyntheticV4L2Device.hpp"

namespace vorlet {
namespace {

using namespace std::chrono_literals;

// Fast enough that a test sees a hundred frames in about a second.
constexpr V4L2Interval kFast{1, 100};

// A device offering one pixel format at one size and one interval, kFast.
SyntheticV4L2Spec only(uint32_t pixelFormat, int width = 640, int height = 480) {
  return {.formats = {{pixelFormat, {{width, height, {kFast}}}}}};
}

struct Captured {
  std::vector<SampleBuffer> frames;
  int64_t skipped = 0;
  bool ended = false;
  int64_t emptyDequeues = 0;
  std::string stderrText;
  V4L2FormatChoice format;
};

// Reads a synthetic device through the capture source until `frames` frames
// were delivered, the source ended, or `limit` passed.
Captured capture(SyntheticV4L2Spec spec, size_t frames, std::chrono::milliseconds limit,
            VideoCaptureRequest request = {640, 480}) {
  // Keeps a raw pointer to read emptyDequeues after ownership moves into the source. It is read
  // inside the block, while the source still owns the device.
  auto device = std::make_unique<SyntheticV4L2Device>("/dev/synthetic/test", std::move(spec));
  SyntheticV4L2Device* raw = device.get();
  // Capture starts before the source is built and is read after the block, so messages from
  // opening, running, stopping and destruction are all included.
  testing::internal::CaptureStderr();
  Captured run;
  {
    V4L2CaptureSource source(std::move(device), "Test Camera (/dev/synthetic/test)", request);
    std::mutex mutex;
    std::condition_variable arrived;
    source.start([&](const SampleBuffer& b) {
      std::lock_guard<std::mutex> lock(mutex);
      run.frames.push_back(b);
      arrived.notify_all();
    });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::mutex> lock(mutex);
    // Wakes at least every 10 ms, so an end or the deadline is noticed even when no frame arrives.
    while (run.frames.size() < frames && !source.ended() && std::chrono::steady_clock::now() < deadline) {
      arrived.wait_for(lock, 10ms);
    }
    // Unlocks before stop(): a callback still running would block on this mutex, and stop() may
    // wait for it.
    lock.unlock();
    source.stop();
    run.skipped = source.framesSkipped();
    run.ended = source.ended();
    run.emptyDequeues = raw->emptyDequeues();
    run.format = source.format();
  }
  run.stderrText = testing::internal::GetCapturedStderr();
  return run;
}

// Counts newline characters, so one complete message counts as one line.
int lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }
int lumaAt(const SampleBuffer& b, int x, int y) { return b.video->planes[0][y * b.video->strides[0] + x]; }
int crAt(const SampleBuffer& b, int x, int y) { return b.video->planes[2][(y / 2) * b.video->strides[2] + x / 2]; }
int cbAt(const SampleBuffer& b, int x, int y) { return b.video->planes[1][(y / 2) * b.video->strides[1] + x / 2]; }

TEST(V4L2CaptureSource, EveryAcceptedLayoutArrivesAsTheSameI420Picture) {
  for (uint32_t format : {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_UYVY, V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_YUV420,
                          V4L2_PIX_FMT_MJPEG}) {
    Captured run = capture(only(format), 3, 5000ms);
    ASSERT_GE(run.frames.size(), 3u) << format;
    const SampleBuffer& f = run.frames[0];
    EXPECT_EQ(f.video->format, PixelFormat::I420);
    EXPECT_EQ(f.video->width, 640);
    EXPECT_EQ(f.video->height, 480);
    EXPECT_EQ(f.formatDescription->width, 640);
    // kFast is 1/100 s, so each frame lasts 0.01 s.
    EXPECT_NEAR(f.duration.seconds(), 0.01, 1e-6);
    // Gray in the middle, red bar on the left, blue bar on the right, in
    // limited range whatever the device sent.
    EXPECT_NEAR(lumaAt(f, 320, 20), 128, 4) << format;
    EXPECT_GT(crAt(f, 10, 240), 200) << format;
    EXPECT_GT(cbAt(f, 630, 240), 200) << format;
    EXPECT_NEAR(crAt(f, 320, 20), 128, 4) << format;
    EXPECT_EQ(run.skipped, 0) << format;
    EXPECT_EQ(run.stderrText, "") << format;
  }
}

TEST(V4L2CaptureSource, ShortAndDamagedFramesAreSkippedAndCountedAndTheRestFlow) {
  for (uint32_t format : {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG}) {
    SyntheticV4L2Spec spec = only(format);
    spec.shortFrameEvery = 5;
    // Every fifth frame the device sends is cut short.
    Captured run = capture(spec, 60, 10000ms);
    ASSERT_GE(run.frames.size(), 60u) << format;
    EXPECT_FALSE(run.ended);
    // One in five was cut short: 60 good frames came with about 15 bad ones.
    EXPECT_GE(run.skipped, 14) << format;
    EXPECT_LE(run.skipped, 16) << format;
    for (size_t i = 1; i < run.frames.size(); ++i) {
      // Presentation timestamps keep strictly increasing across the skipped frames.
      EXPECT_GT(run.frames[i].presentationTimeStamp, run.frames[i - 1].presentationTimeStamp);
    }
    // Stopping reports the count once.
    EXPECT_EQ(lines(run.stderrText), 1) << run.stderrText;
    EXPECT_NE(run.stderrText.find("damaged frame(s) skipped"), std::string::npos) << run.stderrText;
  }
}

TEST(V4L2CaptureSource, UnplugOrAStreamThatTurnsBadEndsTheCaptureWithOneLine) {
  struct Case {
    const char* what;
    SyntheticV4L2Spec spec;
    const char* reason;
    size_t fewestFrames, mostFrames;  // good frames before the end
  };
  SyntheticV4L2Spec unplug = only(V4L2_PIX_FMT_YUYV);
  // At 100 frames per second, 0.3 s gives about 30 frames, hence at most 31.
  unplug.unplugAfterSeconds = 0.3;
  SyntheticV4L2Spec resized = only(V4L2_PIX_FMT_MJPEG);
  // The first 10 frames are good, then the size changes, so exactly 10 arrive before the end.
  resized.switchSizeAfterFrames = 10;
  for (const Case& c : {Case{"unplugged", unplug, "the device was disconnected", 1, 31},
                        Case{"size changed mid-stream", resized, "short or damaged", 10, 10}}) {
    Captured run = capture(c.spec, 10'000, 10000ms);
    EXPECT_TRUE(run.ended) << c.what;
    EXPECT_GE(run.frames.size(), c.fewestFrames) << c.what;
    EXPECT_LE(run.frames.size(), c.mostFrames) << c.what;
    EXPECT_EQ(lines(run.stderrText), 1) << run.stderrText;
    EXPECT_NE(run.stderrText.find("Test Camera (/dev/synthetic/test)"), std::string::npos) << run.stderrText;
    EXPECT_NE(run.stderrText.find(c.reason), std::string::npos) << run.stderrText;
  }
}

TEST(V4L2CaptureSource, FramesComeInTheSizeTheDeviceSetNotTheOneItOffered) {
  // Offers 1280x720 and 640x480 but sets 320x240 whatever is asked.
  SyntheticV4L2Spec liar{.formats = {{V4L2_PIX_FMT_YUYV, {{1280, 720, {kFast}}, {640, 480, {kFast}}}}}};
  // The device reports 320x240 as the set size, whatever size was requested.
  liar.forcedSize = std::make_pair(320, 240);
  // Refuses to be set at all: it streams what it was set to (its first size).
  SyntheticV4L2Spec stubborn{.formats = {{V4L2_PIX_FMT_YUYV, {{1280, 720, {kFast}}, {640, 480, {kFast}}}}}};
  // Setting a format fails, so the device streams its first size, 1280x720, instead of the
  // requested 640x480.
  stubborn.refusesFormats = true;
  struct Case {
    const char* what;
    SyntheticV4L2Spec spec;
    int width, height;
  };
  for (const Case& c : {Case{"adjusts", liar, 320, 240}, Case{"refuses", stubborn, 1280, 720}}) {
    Captured run = capture(c.spec, 3, 5000ms);
    ASSERT_GE(run.frames.size(), 3u) << c.what;
    EXPECT_EQ(run.format.width, c.width) << c.what;
    EXPECT_EQ(run.frames[0].video->width, c.width) << c.what;
    EXPECT_EQ(run.frames[0].formatDescription->height, c.height) << c.what;
    EXPECT_EQ(run.skipped, 0) << c.what;
  }
}

TEST(V4L2CaptureSource, TheCaptureThreadAsksForAFrameOnlyWhenOneIsReady) {
  Captured run = capture(only(V4L2_PIX_FMT_YUYV), 50, 5000ms);
  // emptyDequeues counts dequeue calls that found no frame ready; at most 2 are allowed across 50
  // frames.
  ASSERT_GE(run.frames.size(), 50u);
  // A reader that polled by sleeping would find nothing ready most times.
  EXPECT_LE(run.emptyDequeues, 2);
}

TEST(V4L2CaptureSource, ADeviceWithoutADecodableFormatIsRefusedAtOpen) {
  auto device = std::make_unique<SyntheticV4L2Device>("/dev/synthetic/test", only(V4L2_PIX_FMT_H264));
  // H264 is the only format offered, so construction must throw, and the message must name the
  // device label.
  try {
    V4L2CaptureSource source(std::move(device), "H264 Camera", {640, 480});
    FAIL() << "opened";
  } catch (const CaptureDeviceError& e) {
    EXPECT_NE(std::string(e.what()).find("H264 Camera"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace vorlet
