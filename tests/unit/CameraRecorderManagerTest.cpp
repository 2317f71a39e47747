/*
 * Tests drive CameraRecorderManager against a fake platform whose devices and movie writers record
 * what is done to them. Each manager is given the output directory "/out", a camera id, an
 * optional microphone id and a limit on the wait for the first camera frame. The tests follow the
 * call order warmup, then start, then stop or cancel. Because start blocks until a camera frame
 * arrives, it runs through std::async while the test pushes samples. Results are read from the
 * last writer's inputs, appended timestamps and call log, from device counters, and from thrown
 * error messages.
 */
#include "recorder/CameraRecorderManager.hpp"

#include <gtest/gtest.h>

#include <future>

#include "ErrorOf.hpp"
#include "RecorderFakes.hpp"

namespace vorlet {
namespace {

using namespace std::chrono_literals;
using testing::CallLog;
using testing::FakeCaptureDevice;
using testing::FakeMovieWriter;
using testing::FakePlatform;
using testing::audioBuffer;
using testing::eventually;
using testing::pushAndSettle;
using testing::videoFrame;

// Each test starts with one fake camera "cam-1" and one fake microphone "mic-1" registered. Any
// other id, such as "cam-x", finds no device.
class CameraRecorderManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    camera = fakes.devices->add("cam-1", CaptureMediaType::video);
    microphone = fakes.devices->add("mic-1", CaptureMediaType::audio);
  }
  // `limit` is how long start waits for the first camera frame. The timeout test passes 50 ms to
  // hit it quickly.
  std::unique_ptr<CameraRecorderManager> makeManager(std::optional<std::string> mic,
                                                     std::chrono::milliseconds limit = 5s) {
    return std::make_unique<CameraRecorderManager>(fakes.platform(), "/out", "cam-1", mic, limit);
  }
  // Returns the most recent writer the fake factory created.
  FakeMovieWriter& writer() { return *fakes.writers->last; }

  FakePlatform fakes;
  std::shared_ptr<FakeCaptureDevice> camera;
  std::shared_ptr<FakeCaptureDevice> microphone;
};

TEST_F(CameraRecorderManagerTest, WarmupPlugsCameraThenMicrophoneIntoCameraMov) {
  auto manager = makeManager("mic-1");
  manager->warmup();

  // Warmup opens the movie, adds the video input before the audio input, and starts writing.
  // "startWriting" is the last call, so no session has started yet.
  EXPECT_EQ(writer().path, "/out/camera.mov");
  ASSERT_EQ(writer().inputs.size(), 2u);
  const VideoOutputSettings& video = writer().input(0)->videoSettings;
  EXPECT_EQ(video.width, 480);
  EXPECT_EQ(video.height, 480);
  EXPECT_TRUE(video.aspectFill);
  const AudioOutputSettings& audio = writer().input(1)->audioSettings;
  EXPECT_EQ(audio.sampleRate, 48000);
  EXPECT_EQ(audio.channels, 2);
  EXPECT_EQ(audio.audioQuality, 96);

  // The camera is asked for the 640x480 preset.
  ASSERT_EQ(camera->videoRequests.size(), 1u);
  // The camera is asked for 640x480, while the movie's video input is 480x480.
  EXPECT_EQ(camera->videoRequests[0].width, 640);
  EXPECT_EQ(camera->videoRequests[0].height, 480);
  EXPECT_TRUE(manager->captureSession()->isRunning());
  EXPECT_EQ(writer().status(), MovieWriterStatus::writing);
  EXPECT_EQ(writer().log->calls().back(), "startWriting");
}

TEST_F(CameraRecorderManagerTest, RecordsOnlyFromFirstCameraFrameAfterStart) {
  auto manager = makeManager("mic-1");
  manager->warmup();

  // Between warm-up and start nothing is written.
  pushAndSettle(*camera, videoFrame(1.0));
  pushAndSettle(*microphone, audioBuffer(1.0));

  auto started = std::async(std::launch::async, [&] { manager->start(); });
  // Polling until the video delegate stops skipping samples shows that start has armed recording,
  // without sleeping for a fixed time.
  ASSERT_TRUE(eventually([&] { return !manager->cameraRecorder()->videoDelegate()->skipSamples(); }));
  // The microphone stays held back until the camera has started the movie.
  pushAndSettle(*microphone, audioBuffer(1.05));
  // A zero wait that times out shows start is still blocked, because no camera frame has arrived
  // since it was called.
  EXPECT_EQ(started.wait_for(0ms), std::future_status::timeout);

  pushAndSettle(*camera, videoFrame(1.1));
  ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
  started.get();
  pushAndSettle(*microphone, audioBuffer(1.15));
  pushAndSettle(*camera, videoFrame(1.2));

  manager->start();  // a repeat returns at once

  manager->stop();
  // Once capture has stopped, push returns false for both devices.
  EXPECT_FALSE(camera->push(videoFrame(1.3)));  // capture has stopped
  EXPECT_FALSE(microphone->push(audioBuffer(1.3)));

  EXPECT_EQ(writer().input(0)->appended(), (std::vector<double>{1.1, 1.2}));
  // The sound that came before the start ended before the first frame: the
  // track begins with silence from the first frame up to the next sound.
  const std::vector<double> sound = writer().input(1)->appended();
  ASSERT_EQ(sound.size(), 2u);
  EXPECT_NEAR(sound[0], 1.1, 1e-4);
  EXPECT_DOUBLE_EQ(sound[1], 1.15);
  // The session starts at the first camera frame after start, not at any earlier sound.
  EXPECT_DOUBLE_EQ(writer().sessionStart, 1.1);
  // The end is the last frame's time plus one frame at 30 fps.
  EXPECT_NEAR(writer().sessionEnd, 1.2 + 1.0 / 30, 1e-9);
  EXPECT_EQ(manager->startUptime(), 1.1);
  EXPECT_NEAR(manager->endUptime().value(), 1.2 + 1.0 / 30, 1e-9);

  // The session's end is known before the microphone's track ends, so the
  // sound still arriving is cut there; then the movie is finished.
  std::vector<std::string> calls = writer().log->calls();
  // Assumes the log holds at least four calls.
  std::vector<std::string> tail(calls.end() - 4, calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"video.markAsFinished", "endSession", "audio.markAsFinished",
                                            "finishWriting"}));
  EXPECT_FALSE(manager->captureSession()->isRunning());
  EXPECT_EQ(camera->stopCount(), 1);
  EXPECT_EQ(microphone->stopCount(), 1);
}

// Sound reaches the recorder later than the picture: at stop the microphone's
// track takes what still arrives until it has reached the picture's end.
TEST_F(CameraRecorderManagerTest, StopLetsTheMicrophoneReachThePictureEnd) {
  auto manager = makeManager("mic-1");
  manager->warmup();
  auto started = std::async(std::launch::async, [&] { manager->start(); });
  ASSERT_TRUE(eventually([&] { return !manager->cameraRecorder()->videoDelegate()->skipSamples(); }));
  pushAndSettle(*camera, videoFrame(2.0));
  ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
  started.get();
  pushAndSettle(*microphone, audioBuffer(2.0));
  pushAndSettle(*camera, videoFrame(2.05));  // the picture ends at 2.05 + 1/30

  // Stop runs asynchronously because it waits for sound reaching the picture's end at 2.05 + 1/30,
  // about 2.0833.
  auto stopped = std::async(std::launch::async, [&] { manager->stop(); });
  ASSERT_TRUE(eventually([&] { return writer().log->contains("endSession"); }));
  EXPECT_EQ(stopped.wait_for(0ms), std::future_status::timeout);  // waiting for the sound
  std::vector<double> pushed{2.0};
  // Sound is pushed in 10 ms steps until stop returns, at most 29 more buffers (up to 2.29), so
  // the test cannot loop forever.
  for (int i = 1; i < 30 && stopped.wait_for(10ms) != std::future_status::ready; ++i) {
    pushed.push_back(2.0 + i * 0.01);
    pushAndSettle(*microphone, audioBuffer(pushed.back()));
  }
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  stopped.get();
  // Every buffer that came while the stop waited is in, up to (at least) the
  // one that covers the picture's end, 2.0833.
  EXPECT_EQ(writer().input(1)->appended(), pushed);
  EXPECT_GE(pushed.back(), 2.08 - 1e-9);
}

TEST_F(CameraRecorderManagerTest, WithoutMicrophoneTheMovieHasOnlyTheCameraTrack) {
  // With no microphone id, the writer gets a single input, the microphone is never opened and
  // there is no audio recorder.
  auto manager = makeManager(std::nullopt);
  manager->warmup();
  EXPECT_EQ(writer().inputs.size(), 1u);
  EXPECT_EQ(microphone->openCount(), 0);
  EXPECT_EQ(manager->audioRecoder(), nullptr);
}

TEST_F(CameraRecorderManagerTest, StopBeforeStartCancelsTheMovie) {
  auto manager = makeManager("mic-1");
  manager->warmup();
  pushAndSettle(*camera, videoFrame(1.0));
  // Cancel is called after warmup without start: the movie is cancelled rather than finished, and
  // both devices stop.
  manager->cancel();

  EXPECT_TRUE(writer().log->contains("cancelWriting"));
  EXPECT_FALSE(writer().log->contains("startSession"));
  EXPECT_FALSE(writer().log->contains("finishWriting"));
  EXPECT_FALSE(manager->captureSession()->isRunning());
  EXPECT_FALSE(camera->running());
  EXPECT_FALSE(microphone->running());
}

TEST_F(CameraRecorderManagerTest, CameraThatSendsNothingTimesOutAndStopCancels) {
  auto manager = makeManager("mic-1", 50ms);
  manager->warmup();

  // The 50 ms limit runs out because the fake camera never delivers a frame.
  EXPECT_EQ(errorOf([&] { manager->start(); }), "Timed out waiting for the first camera frame");
  // A repeat does not wait again.
  EXPECT_EQ(errorOf([&] { manager->start(); }), "Timed out waiting for the first camera frame");
  EXPECT_EQ(manager->startUptime(), std::nullopt);

  // Stop reports that no frames were recorded, yet it still cancels the movie and stops capture.
  // No end time is set.
  EXPECT_EQ(errorOf([&] { manager->stop(); }), "No frames were recorded");
  EXPECT_TRUE(writer().log->contains("cancelWriting"));
  EXPECT_FALSE(writer().log->contains("finishWriting"));
  EXPECT_FALSE(manager->captureSession()->isRunning());
  EXPECT_EQ(manager->endUptime(), std::nullopt);
}

// One bad-id case: the camera id, the optional microphone id, and the warmup error expected from
// them.
struct MissingDeviceCase {
  const char* camera;
  std::optional<std::string> microphone;
  const char* error;
};

class CameraRecorderManagerMissingDevice : public CameraRecorderManagerTest,
                                           public ::testing::WithParamInterface<MissingDeviceCase> {};

// Each id is checked before anything is opened or started, so a failed warmup leaves both devices
// unopened and writing unstarted.
TEST_P(CameraRecorderManagerMissingDevice, FailsWarmupWithNothingRunning) {
  const MissingDeviceCase& c = GetParam();
  CameraRecorderManager manager(fakes.platform(), "/out", c.camera, c.microphone);
  EXPECT_EQ(errorOf([&] { manager.warmup(); }), c.error);
  EXPECT_FALSE(manager.captureSession()->isRunning());
  EXPECT_EQ(camera->openCount(), 0);
  EXPECT_EQ(microphone->openCount(), 0);
  EXPECT_FALSE(writer().log->contains("startWriting"));
}

// The second case has a valid microphone but still reports the camera, so the camera is looked up
// first.
INSTANTIATE_TEST_SUITE_P(Ids, CameraRecorderManagerMissingDevice,
                         ::testing::Values(MissingDeviceCase{"cam-x", std::nullopt, "Camera not found: cam-x"},
                                           MissingDeviceCase{"cam-x", "mic-1", "Camera not found: cam-x"},
                                           MissingDeviceCase{"cam-1", "mic-x", "Microphone not found: mic-x"}));

TEST_F(CameraRecorderManagerTest, WriterErrorsEndWarmup) {
  fakes.writers->failCreate = true;
  auto manager = makeManager("mic-1");
  // Creating the writer fails before the camera is opened.
  EXPECT_EQ(errorOf([&] { manager->warmup(); }), "Cannot create /out/camera.mov: File exists");
  EXPECT_EQ(camera->openCount(), 0);

  fakes.writers->failCreate = false;
  // The writer is made inside warmup(); make its start fail through the factory.
  struct FailingStart : testing::FakeMovieWriters {
    std::shared_ptr<MovieWriter> create(const std::string& path) override {
      auto writer = std::static_pointer_cast<FakeMovieWriter>(testing::FakeMovieWriters::create(path));
      writer->startWritingSucceeds = false;
      return writer;
    }
  };
  auto writers = std::make_shared<FailingStart>();
  // The platform is copied and only its writer factory swapped, so the same fake devices are used.
  Platform platform = fakes.platform();
  platform.movieWriters = writers;
  CameraRecorderManager manager2(platform, "/out", "cam-1", "mic-1");
  EXPECT_EQ(errorOf([&] { manager2.warmup(); }), "Cannot write /out/camera.mov: disk full");
  // After the start failure, the capture session and the camera are both left stopped.
  EXPECT_FALSE(manager2.captureSession()->isRunning());
  EXPECT_FALSE(camera->running());
}

}  // namespace
}  // namespace vorlet
