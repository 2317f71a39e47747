/*
 * Drives a CaptureSession end to end with synthetic devices and checks what reaches the
 * sample-buffer delegates. Each test adds inputs made by CaptureDeviceInput::create and outputs
 * whose delegate and SerialQueue come from plug(). It then starts the session and polls a
 * RecordingDelegate until enough buffers arrive. The delegate stores buffers under a mutex and
 * flags any delivery made off its own queue, so a test can check both the buffers and the thread
 * they came on. Two device subclasses record or delay openVideo, so tests can check the capture
 * request and how start, stop and isRunning behave while a device is still opening.
 */
#include "platform/CaptureSession.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "SyntheticCaptureDevices.hpp"
#include "platform/MediaTime.hpp"
#include "base/Tasks.hpp"

namespace vorlet {
namespace {

using namespace std::chrono_literals;

// Counts buffers and notes whether each arrived on the expected queue.
class RecordingDelegate : public SampleBufferDelegate {
 public:
  // The queue is kept only to ask isCurrent() on each delivery. It must be the same queue given to
  // setSampleBufferDelegate, or every buffer counts as off-queue.
  explicit RecordingDelegate(std::shared_ptr<SerialQueue> queue) : queue_(std::move(queue)) {}
  void captureOutput(const SampleBuffer& buffer) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag never clears: one buffer delivered on another thread marks the whole run, even if
    // later buffers arrive on the queue.
    if (!queue_->isCurrent()) offQueue_ = true;
    buffers_.push_back(buffer);
  }
  size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return buffers_.size();
  }
  // Returns a copy, so the test can iterate over it while the capture thread keeps appending.
  std::vector<SampleBuffer> buffers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return buffers_;
  }
  bool offQueue() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return offQueue_;
  }
  // Polls every 5 ms instead of waiting on a condition, so it returns true at most about 5 ms
  // after the n-th buffer and false once the limit passes. With the 10 s default, a stalled
  // session fails the test instead of hanging it.
  bool waitFor(size_t n, std::chrono::milliseconds limit = 10000ms) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (count() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

 private:
  std::shared_ptr<SerialQueue> queue_;
  // Mutable so the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<SampleBuffer> buffers_;
  bool offQueue_ = false;
};

// Holds the queue and delegate together, so both stay alive as long as the test keeps the result.
struct Plugged {
  std::shared_ptr<SerialQueue> queue;
  std::shared_ptr<RecordingDelegate> delegate;
};

// Gives each output a fresh queue named by label and a delegate bound to that same queue. The
// delegate's off-queue check therefore compares against the queue the output was told to deliver
// on.
Plugged plug(CaptureDataOutput& output, const std::string& label) {
  auto queue = std::make_shared<SerialQueue>(label);
  auto delegate = std::make_shared<RecordingDelegate>(queue);
  output.setSampleBufferDelegate(delegate, queue);
  return {queue, delegate};
}

TEST(CaptureSession, CameraBuffersReachTheDelegateOnItsQueueWithFormatAndMonotonicTimes) {
  CaptureSession session;
  session.beginConfiguration();
  session.setSessionPreset(kSessionPreset640x480);
  session.addInput(CaptureDeviceInput::create(makeSyntheticCaptureDevice("camera")));
  auto output = std::make_shared<CaptureVideoDataOutput>();
  auto plugged = plug(*output, "video-output");
  session.addOutput(output);
  session.commitConfiguration();
  // Read before startRunning, so every presentation time stamp must lie at or after it; the test
  // allows 1 ms of slack below it.
  const double before = monotonicSeconds();
  session.startRunning();
  EXPECT_TRUE(session.isRunning());
  // ASSERT, so a session that delivers nothing stops the test here instead of looping over an
  // empty vector.
  ASSERT_TRUE(plugged.delegate->waitFor(5));
  session.stopRunning();

  // Copied after stopRunning, so the vector holds every buffer delivered.
  auto buffers = plugged.delegate->buffers();
  EXPECT_FALSE(plugged.delegate->offQueue());
  for (size_t i = 0; i < buffers.size(); ++i) {
    const auto& b = buffers[i];
    ASSERT_TRUE(b.formatDescription);
    EXPECT_EQ(b.formatDescription->width, 640);
    EXPECT_EQ(b.formatDescription->height, 480);
    ASSERT_TRUE(b.video);
    EXPECT_EQ(b.video->width, 640);
    // Each synthetic camera frame is expected to last 1/30 s, checked to within a microsecond.
    EXPECT_NEAR(b.duration.seconds(), 1.0 / 30, 1e-6);
    EXPECT_GE(b.presentationTimeStamp.seconds(), before - 0.001);
    EXPECT_LE(b.presentationTimeStamp.seconds(), monotonicSeconds());
    if (i > 0) {
      // Strictly greater, so two buffers with the same time stamp fail the test.
      EXPECT_GT(b.presentationTimeStamp, buffers[i - 1].presentationTimeStamp);
    }
  }
}

TEST(CaptureSession, DelegateSwapWhileRunningSendsLaterBuffersToTheNewPairOnly) {
  CaptureSession session;
  session.addInput(CaptureDeviceInput::create(makeSyntheticCaptureDevice("phone")));
  auto output = std::make_shared<CaptureVideoDataOutput>();
  auto first = plug(*output, "probe");
  session.addOutput(output);
  session.startRunning();
  ASSERT_TRUE(first.delegate->waitFor(2));

  // Re-plugging replaces the output's delegate and queue while frames keep flowing.
  auto second = plug(*output, "recording");
  // An empty sync block drains the old queue, so any buffer already dispatched to it lands before
  // the count is taken. From here on the old delegate must receive nothing more.
  first.queue->sync([] {});  // what was already handed to the old queue
  const size_t firstCount = first.delegate->count();
  // Waiting for three buffers on the new pair gives a stray late buffer time to reach the old
  // pair, if the swap let one through.
  ASSERT_TRUE(second.delegate->waitFor(3));
  EXPECT_EQ(first.delegate->count(), firstCount);
  EXPECT_FALSE(second.delegate->offQueue());
  EXPECT_TRUE(session.isRunning());
}

TEST(CaptureSession, NothingIsDeliveredAfterStopRunningReturns) {
  CaptureSession session;
  session.addInput(CaptureDeviceInput::create(makeSyntheticCaptureDevice("camera")));
  session.addInput(CaptureDeviceInput::create(makeSyntheticCaptureDevice("mic")));
  auto video = std::make_shared<CaptureVideoDataOutput>();
  auto audio = std::make_shared<CaptureAudioDataOutput>();
  auto v = plug(*video, "video");
  auto a = plug(*audio, "audio");
  session.addOutput(video);
  session.addOutput(audio);
  session.startRunning();
  ASSERT_TRUE(v.delegate->waitFor(3));
  ASSERT_TRUE(a.delegate->waitFor(3));
  session.stopRunning();
  EXPECT_FALSE(session.isRunning());
  const size_t videoCount = v.delegate->count();
  const size_t audioCount = a.delegate->count();
  // 200 ms spans about six frame intervals at 30 per second, so a delivery still in flight after
  // the stop would show up in the counts.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(v.delegate->count(), videoCount);
  EXPECT_EQ(a.delegate->count(), audioCount);

  // Each output got only its own media type.
  for (const auto& b : v.delegate->buffers()) EXPECT_TRUE(b.video && !b.audio);
  // ASSERT before dereferencing audio, since a buffer without it would otherwise crash the loop.
  for (const auto& b : a.delegate->buffers()) {
    ASSERT_TRUE(b.audio);
    EXPECT_EQ(b.audio->sampleRate, 48000);
    EXPECT_EQ(b.audio->channels, 2);
    EXPECT_EQ(b.audio->format, SampleFormat::S16);
  }
}

// Records the request it was opened with.
class SpyDevice : public CaptureDevice {
 public:
  // Reports video as its only media type; openAudio throws, so the device serves video alone.
  CaptureDeviceInfo info() const override {
    return {kDeviceTypeBuiltInWideAngleCamera, "Spy", "spy", true, {CaptureMediaType::video}};
  }
  std::unique_ptr<CaptureSource> openVideo(const VideoCaptureRequest& request) override {
    lastRequest = request;
    // The request is stored before opening, then a synthetic device supplies the actual frames so
    // the session gets a working source.
    return makeSyntheticCaptureDevice("camera-silent")->openVideo(request);
  }
  std::unique_ptr<CaptureSource> openAudio() override { throw CaptureDeviceError("no audio"); }
  // Empty until openVideo runs. It is written during startRunning and read by the test after
  // startRunning returns.
  std::optional<VideoCaptureRequest> lastRequest;
};

TEST(CaptureSession, PresetAsksTheCameraForItsSize) {
  for (bool withPreset : {true, false}) {
    auto spy = std::make_shared<SpyDevice>();
    CaptureSession session;
    if (withPreset) session.setSessionPreset(kSessionPreset640x480);
    session.addInput(CaptureDeviceInput::create(spy));
    session.startRunning();
    ASSERT_TRUE(spy->lastRequest);
    // Without a preset, the request carries no size at all rather than a default one.
    EXPECT_EQ(spy->lastRequest->width, withPreset ? std::optional<int>(640) : std::nullopt);
    EXPECT_EQ(spy->lastRequest->height, withPreset ? std::optional<int>(480) : std::nullopt);
  }
}

// A device slow to open, like a sound server that takes seconds to answer.
class SlowDevice : public SpyDevice {
 public:
  // Signals opening first, so the test knows the session is inside the device open, then blocks up
  // to 10 s for release. If the wait times out, the device still opens, so the starter thread
  // cannot hang here forever.
  std::unique_ptr<CaptureSource> openVideo(const VideoCaptureRequest& request) override {
    opening.resume({});
    release.wait(10s);
    return SpyDevice::openVideo(request);
  }
  // resume sets a value and wait returns it, or returns nothing once its timeout passes.
  OneShot<Unit> opening, release;
};

TEST(CaptureSession, OpeningDevicesHoldsNoLockAndAStopDuringTheStartStopsWhatItStarted) {
  auto slow = std::make_shared<SlowDevice>();
  CaptureSession session;
  session.addInput(CaptureDeviceInput::create(slow));
  // startRunning runs on its own thread because it blocks inside SlowDevice::openVideo until
  // release.
  std::thread starter([&] { session.startRunning(); });
  ASSERT_TRUE(slow->opening.wait(10s));

  OneShot<bool> running;
  // isRunning is asked from a third thread. If the session held a lock across the device open,
  // this call would block and the 5 s wait below would come back empty.
  std::thread asker([&] { running.resume(session.isRunning()); });
  const std::optional<bool> answer = running.wait(5s);
  // The stopper is launched while the device is still opening, and only then is the open released.
  // The start therefore ends with a stop pending and must undo what it started.
  std::thread stopper([&] { session.stopRunning(); });
  slow->release.resume({});
  // All threads are joined before any ASSERT. A failing ASSERT returns early, and destroying a
  // joinable std::thread calls std::terminate.
  starter.join();
  stopper.join();
  asker.join();
  ASSERT_TRUE(answer) << "isRunning() waited for the device to open";
  // While the start is still in progress, the session does not report running.
  EXPECT_FALSE(*answer);
  // Once both threads finish, the stop wins, even though the device open completed after the stop
  // was requested.
  EXPECT_FALSE(session.isRunning());
}

TEST(CaptureSession, DeviceThatCannotOpenFailsStartAndLeavesNothingRunning) {
  auto busy = makeSyntheticCaptureDevice("camera");
  busy->setOpenError("Device or resource busy");
  CaptureSession session;
  session.addInput(CaptureDeviceInput::create(makeSyntheticCaptureDevice("mic")));
  // The working microphone is added first. The zero count below checks that none of its audio
  // reaches the output after the failed start.
  session.addInput(CaptureDeviceInput::create(busy));
  auto audio = std::make_shared<CaptureAudioDataOutput>();
  auto a = plug(*audio, "audio");
  session.addOutput(audio);
  // The device's open error surfaces as a CaptureDeviceError thrown by startRunning itself.
  EXPECT_THROW(session.startRunning(), CaptureDeviceError);
  EXPECT_FALSE(session.isRunning());
  // 100 ms gives a microphone left running time to deliver at least one buffer.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(a.delegate->count(), 0u);
  // A null device is refused when the input is created, not later at start.
  EXPECT_THROW(CaptureDeviceInput::create(nullptr), CaptureDeviceError);
}

}  // namespace
}  // namespace vorlet
