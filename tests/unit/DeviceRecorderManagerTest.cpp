/*
 * Tests DeviceRecorderManager against a fake platform. SetUp registers a muxed device "dev-1" and
 * an audio-only "mic-1". Each test runs warmup() on a worker thread while pushing frames into the
 * fake device, then checks start, stop and cancel through the fake writer's inputs, appended
 * timestamps and call log. The tests expect warmup() to end only once a frame with a format
 * description arrives, and expect start() to come after warmup(). The first test checks
 * ProbeDimensionsDelegate on its own: it reports a size once, from the first frame that carries a
 * format description.
 */
#include "recorder/DeviceRecorderManager.hpp"

#include <gtest/gtest.h>

#include <future>

#include "ErrorOf.hpp"
#include "RecorderFakes.hpp"
#include "recorder/ProbeDimensionsDelegate.hpp"

namespace vorlet {
namespace {

using namespace std::chrono_literals;
using testing::FakeCaptureDevice;
using testing::FakeMovieWriter;
using testing::FakePlatform;
using testing::audioBuffer;
using testing::eventually;
using testing::pushAndSettle;
using testing::videoFrame;

TEST(ProbeDimensionsDelegate, ReportsTheFirstFrameWithAFormatDescriptionOnce) {
  ProbeDimensionsDelegate probe;
  std::vector<std::pair<int32_t, int32_t>> reports;
  probe.setOnDimensions([&](VideoDimensions size) { reports.emplace_back(size.width, size.height); });

  // A frame without a format description must not produce a report. After it, 1170x2532 is
  // reported, and the later 640x480 frame is ignored, so exactly one pair is recorded.
  probe.captureOutput(videoFrame(1.0, 0, 0, /*withFormat=*/false));
  EXPECT_TRUE(reports.empty());
  probe.captureOutput(videoFrame(1.1, 1170, 2532));
  probe.captureOutput(videoFrame(1.2, 640, 480));
  EXPECT_EQ(reports, (std::vector<std::pair<int32_t, int32_t>>{{1170, 2532}}));
}

class DeviceRecorderManagerTest : public ::testing::Test {
 protected:
  // Runs before every test on fresh fakes. `device` is the muxed source that gets recorded, and
  // `microphone` is the audio-only one.
  void SetUp() override {
    device = fakes.devices->add("dev-1", CaptureMediaType::muxed);
    microphone = fakes.devices->add("mic-1", CaptureMediaType::audio);
  }
  // Always records "dev-1" into "/out". `limit` is the last constructor argument; the timeout
  // tests pass 50 ms to trigger "Timed out waiting for the first device frame" quickly.
  std::unique_ptr<DeviceRecorderManager> makeManager(std::optional<std::string> mic,
                                                     std::chrono::milliseconds limit = 5s) {
    return std::make_unique<DeviceRecorderManager>(fakes.platform(), "/out", "dev-1", mic, limit);
  }
  // Runs warmup() while the device first sends a frame without a format
  // description and then frames of the given size.
  void warmUp(DeviceRecorderManager& manager, int width, int height) {
    // warmup() blocks until a usable frame arrives, so it runs on its own thread. The lambda
    // captures by reference, and the get() below joins the thread before `manager` can go away.
    auto warmedUp = std::async(std::launch::async, [&] { manager.warmup(); });
    ASSERT_TRUE(eventually([&] { return device->running(); }));
    pushAndSettle(*device, videoFrame(0.9, 0, 0, /*withFormat=*/false));
    // A zero-length wait that still times out shows that the frame without a format description
    // did not end warmup.
    EXPECT_EQ(warmedUp.wait_for(0ms), std::future_status::timeout);
    device->push(videoFrame(1.0, width, height));
    ASSERT_EQ(warmedUp.wait_for(5s), std::future_status::ready);
    // get() rethrows anything warmup() threw, so a failing warmup surfaces in the test.
    warmedUp.get();
  }
  // Dereferences the last writer the fake factory created, so it is valid only once the manager
  // has made one.
  FakeMovieWriter& writer() { return *fakes.writers->last; }

  FakePlatform fakes;
  std::shared_ptr<FakeCaptureDevice> device;
  std::shared_ptr<FakeCaptureDevice> microphone;
};

TEST_F(DeviceRecorderManagerTest, RecordsAtTheProbedSizeFromTheFirstFrameAfterStart) {
  auto manager = makeManager("mic-1");
  warmUp(*manager, 1170, 2532);

  // The manager is expected to name the movie "video.mov" inside the output folder. The record
  // area is the probed size at origin 0,0.
  EXPECT_EQ(writer().path, "/out/video.mov");
  ASSERT_TRUE(manager->recordArea());
  EXPECT_EQ(manager->recordArea()->x, 0);
  EXPECT_EQ(manager->recordArea()->y, 0);
  EXPECT_EQ(manager->recordArea()->width, 1170);
  EXPECT_EQ(manager->recordArea()->height, 2532);
  // Video is input 0 and the microphone's audio is input 1, with audioQuality 96.
  ASSERT_EQ(writer().inputs.size(), 2u);
  const VideoOutputSettings& video = writer().input(0)->videoSettings;
  EXPECT_EQ(video.width, 1170);
  EXPECT_EQ(video.height, 2532);
  EXPECT_FALSE(video.aspectFill);
  EXPECT_EQ(writer().input(1)->audioSettings.audioQuality, 96);
  // Captured at its own size: no preset.
  ASSERT_EQ(device->videoRequests.size(), 1u);
  // An empty requested width means the device was asked for no preset size.
  EXPECT_FALSE(device->videoRequests[0].width);
  // The microphone runs in a session of its own.
  EXPECT_NE(manager->audioCaptureSession(), manager->captureSession());
  EXPECT_TRUE(manager->audioCaptureSession()->isRunning());

  // Frames after the hand-over but before start() are dropped.
  pushAndSettle(*device, videoFrame(1.5, 1170, 2532));
  pushAndSettle(*microphone, audioBuffer(1.5));

  // start() waits for the first device frame after it, so it runs on another thread. The
  // eventually() guard waits until the delegate stops skipping samples, so the pushes below are
  // not dropped like the 1.5 s ones.
  auto started = std::async(std::launch::async, [&] { manager->start(); });
  ASSERT_TRUE(eventually([&] { return !manager->recordingDelegate()->skipSamples(); }));
  // Stamped 1.9, before the 2.0 frame that opens the session. The assertions below expect the
  // sound track to begin at 2.0, not at 1.9.
  pushAndSettle(*microphone, audioBuffer(1.9));  // before the first device frame
  pushAndSettle(*device, videoFrame(2.0, 1170, 2532));
  ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
  started.get();
  pushAndSettle(*microphone, audioBuffer(2.01));
  pushAndSettle(*device, videoFrame(2.1, 1170, 2532));
  manager->start();  // a repeat returns at once

  // The hand-over neither restarted nor reopened the device.
  EXPECT_EQ(device->openCount(), 1);
  EXPECT_EQ(device->stopCount(), 0);

  manager->stop();
  EXPECT_EQ(writer().input(0)->appended(), (std::vector<double>{2.0, 2.1}));
  // Silence from the first frame up to the first sound after it.
  const std::vector<double> sound = writer().input(1)->appended();
  ASSERT_EQ(sound.size(), 2u);
  // The first audio sample is the silence starting at the first frame, 2.0, within 0.1 ms. The
  // 2.01 buffer comes next.
  EXPECT_NEAR(sound[0], 2.0, 1e-4);
  EXPECT_DOUBLE_EQ(sound[1], 2.01);
  EXPECT_DOUBLE_EQ(writer().sessionStart, 2.0);
  // The session ends one 30 fps frame length after the last frame's stamp: 2.1 + 0.0333 = 2.1333.
  EXPECT_NEAR(writer().sessionEnd, 2.1 + 1.0 / 30, 1e-9);
  EXPECT_EQ(manager->startUptime(), 2.0);
  EXPECT_NEAR(manager->endUptime().value(), 2.1 + 1.0 / 30, 1e-9);

  // The session's end is known before the microphone's track ends, so the
  // sound still arriving is cut there; the video track ends last.
  std::vector<std::string> calls = writer().log->calls();
  std::vector<std::string> tail(calls.end() - 4, calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"endSession", "audio.markAsFinished", "finishWriting",
                                            "video.markAsFinished"}));
  EXPECT_FALSE(manager->captureSession()->isRunning());
  EXPECT_FALSE(manager->audioCaptureSession()->isRunning());
  EXPECT_EQ(device->stopCount(), 1);
  EXPECT_EQ(microphone->stopCount(), 1);
}

// cancel() after warmup but without start(): the writing is cancelled, no session was ever
// started, and both devices stop.
TEST_F(DeviceRecorderManagerTest, StopBeforeStartCancelsAndStopsBothSessions) {
  auto manager = makeManager("mic-1");
  warmUp(*manager, 1171, 2533);
  EXPECT_EQ(manager->recordArea()->width, 1171);
  EXPECT_EQ(manager->recordArea()->height, 2533);
  manager->cancel();
  EXPECT_TRUE(writer().log->contains("cancelWriting"));
  EXPECT_FALSE(writer().log->contains("startSession"));
  EXPECT_FALSE(device->running());
  EXPECT_FALSE(microphone->running());
}

TEST_F(DeviceRecorderManagerTest, DeviceThatSendsNoFrameTimesOutWarmup) {
  // There is no microphone, and no frame is pushed. After 50 ms warmup must fail, leaving the
  // capture session stopped and the writer never started.
  auto manager = makeManager(std::nullopt, 50ms);
  EXPECT_EQ(errorOf([&] { manager->warmup(); }), "Timed out waiting for the first device frame");
  EXPECT_FALSE(manager->captureSession()->isRunning());
  EXPECT_FALSE(device->running());
  EXPECT_FALSE(writer().log->contains("startWriting"));
}

TEST_F(DeviceRecorderManagerTest, DeviceThatStopsSendingTimesOutStartAndStopCancels) {
  // Warmup gets its frame, but nothing follows. Each start() times out, including a repeated one.
  // stop() then reports "No frames were recorded" and cancels instead of finishing, and no start
  // uptime is kept.
  auto manager = makeManager(std::nullopt, 50ms);
  warmUp(*manager, 1170, 2532);
  EXPECT_EQ(errorOf([&] { manager->start(); }), "Timed out waiting for the first device frame");
  EXPECT_EQ(errorOf([&] { manager->start(); }), "Timed out waiting for the first device frame");
  EXPECT_EQ(errorOf([&] { manager->stop(); }), "No frames were recorded");
  EXPECT_TRUE(writer().log->contains("cancelWriting"));
  EXPECT_FALSE(writer().log->contains("finishWriting"));
  EXPECT_FALSE(device->running());
  EXPECT_EQ(manager->startUptime(), std::nullopt);
}

TEST_F(DeviceRecorderManagerTest, MissingDeviceOrMicrophoneEndsWarmupWithNothingRunning) {
  // An unknown device id fails warmup with that id in the message, and nothing is opened.
  DeviceRecorderManager missingDevice(fakes.platform(), "/out", "dev-x", std::nullopt);
  EXPECT_EQ(errorOf([&] { missingDevice.warmup(); }), "Device not found: dev-x");
  EXPECT_EQ(device->openCount(), 0);

  // An unknown id, and the id of a device that is no microphone (the
  // recorded device itself): nothing is opened as a microphone.
  for (const std::string mic : {"mic-x", "dev-1"}) {
    // The same fake device is reopened in every iteration, so opens are counted from a baseline.
    const int opened = device->openCount();
    auto missingMic = makeManager(mic);
    auto warmedUp = std::async(std::launch::async, [&] { return errorOf([&] { missingMic->warmup(); }); });
    ASSERT_TRUE(eventually([&] { return device->running(); })) << mic;
    // The microphone error arrives only after the video has delivered a frame, so warmup needs
    // this push before it can fail.
    device->push(videoFrame(1.0, 1170, 2532));
    EXPECT_EQ(warmedUp.get(), "Microphone not found: " + mic);
    EXPECT_FALSE(device->running()) << mic;
    // Exactly one more open, for the video; the id was never opened as a microphone.
    EXPECT_EQ(device->openCount(), opened + 1) << mic;  // the video only
    EXPECT_FALSE(writer().log->contains("startWriting")) << mic;
  }
}

}  // namespace
}  // namespace vorlet
