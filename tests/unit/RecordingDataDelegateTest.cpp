/*
 * Tests for RecordingDataDelegate against a fake writer and a fake input that share one call log,
 * so the order of startSession and append calls can be checked exactly. Fixture builds one
 * delegate over fresh or given session state; the owner flag chooses the name and whether the
 * delegate starts the writer's timeline, and two fixtures sharing state model a video and an audio
 * track. sample makes buffers on a 1000 timescale, and screenFrame adds a frame status and, for
 * complete frames, a tiny image whose first byte carries the timestamp, so a test can tell which
 * image was appended. The tests cover holding back before start, end-time rules, drop conditions,
 * screen frame statuses, startAt, skip summaries on stop and calls from several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "recorder/RecordingDataDelegate.hpp"
#include "recorder/RecordingSessionState.hpp"

using namespace vorlet;

namespace {

// Records every call in one ordered log shared by the writer and its inputs.
struct CallLog {
  // Tests read calls directly without the lock, only on one thread or after the feeding threads
  // have joined.
  std::mutex mutex;
  std::vector<std::string> calls;
  void add(std::string call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(std::move(call));
  }
};

// The whole buffer is kept so tests can check retimed timestamps, durations and images. ready and
// leftOut are atomic so a test can change them while another thread appends, and appendResult sets
// what append returns.
class FakeInput : public MovieWriterInput {
 public:
  explicit FakeInput(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  bool isReadyForMoreMediaData() const override { return ready.load(); }
  bool append(const SampleBuffer& buffer) override {
    // Runs before logging, so a test can stall inside an append that has begun.
    if (onAppend) onAppend();
    // Logs the raw timestamp value, which on the 1000 timescale is milliseconds, for example
    // "append 100".
    log_->add("append " + std::to_string(buffer.presentationTimeStamp.value));
    std::lock_guard<std::mutex> lock(appendedMutex);
    appended.push_back(buffer);
    return appendResult;
  }
  void markAsFinished() override {}
  // Lets a test report buffers the writer took but left out, which the stop summary counts as
  // skipped.
  uint64_t leftOutCount() const override { return leftOut.load(); }

  std::atomic<bool> ready{true};
  std::atomic<uint64_t> leftOut{0};
  bool appendResult = true;
  std::function<void()> onAppend;  // set before buffers flow
  std::mutex appendedMutex;
  std::vector<SampleBuffer> appended;

 private:
  std::shared_ptr<CallLog> log_;
};

// Status starts at writing, so the delegate appends without any startWriting call. Only
// startSession is logged and counted; the add-input calls return null because the fixture hands
// its input to the delegate directly.
class FakeWriter : public MovieWriter {
 public:
  explicit FakeWriter(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  std::shared_ptr<MovieWriterInput> addVideoInput(const VideoOutputSettings&) override { return nullptr; }
  std::shared_ptr<MovieWriterInput> addAudioInput(const AudioOutputSettings&) override { return nullptr; }
  bool startWriting() override { return true; }
  MovieWriterStatus status() const override { return statusValue.load(); }
  std::string errorDescription() const override { return ""; }
  void startSession(const MediaTime& t) override {
    log_->add("startSession " + std::to_string(t.value));
    sessionStarts++;
  }
  void endSession(const MediaTime&) override {}
  void finishWriting(std::function<void()> completion) override { completion(); }
  void cancelWriting() override {}

  std::atomic<MovieWriterStatus> statusValue{MovieWriterStatus::writing};
  std::atomic<int> sessionStarts{0};

 private:
  std::shared_ptr<CallLog> log_;
};

// Times are in milliseconds on a 1000 timescale.
SampleBuffer sample(int64_t ptsMs, int64_t durationMs = 10) {
  SampleBuffer b;
  b.presentationTimeStamp = MediaTime::make(ptsMs, 1000);
  b.duration = durationMs >= 0 ? MediaTime::make(durationMs, 1000) : MediaTime::invalid();
  return b;
}

SampleBuffer screenFrame(int64_t ptsMs, FrameStatus status, int64_t durationMs = 10) {
  SampleBuffer b = sample(ptsMs, durationMs);
  b.frameStatus = status;
  if (status == FrameStatus::complete) {
    auto frame = VideoFrame::allocate(PixelFormat::I420, 2, 2);
    // The byte is the timestamp cast to uint8_t, so 150 stays 150; tests compare only timestamps
    // below 256, where the byte equals the timestamp.
    frame->mutablePlane(0)[0] = static_cast<uint8_t>(ptsMs);
    b.video = frame;
  }
  return b;
}

struct Fixture {
  explicit Fixture(bool owner = true, std::shared_ptr<RecordingSessionState> shared = nullptr)
      : state(shared ? shared : std::make_shared<RecordingSessionState>()) {
    // log, input, writer and state are declared before delegate and are all initialized by the
    // time the body runs, so the delegate gets the same objects the test inspects.
    delegate = std::make_shared<RecordingDataDelegate>(owner ? "screen" : "audio", input, writer, state, owner);
  }
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<FakeInput> input = std::make_shared<FakeInput>(log);
  std::shared_ptr<FakeWriter> writer = std::make_shared<FakeWriter>(log);
  std::shared_ptr<RecordingSessionState> state;
  std::shared_ptr<RecordingDataDelegate> delegate;
};

}  // namespace

TEST(RecordingDataDelegate, HoldsSamplesBackUntilStart) {
  Fixture f;
  // Without start() the buffer sets no times and reaches neither writer nor input.
  f.delegate->onBuffer(sample(100));
  EXPECT_FALSE(f.delegate->startPts());
  EXPECT_FALSE(f.delegate->endPts());
  EXPECT_TRUE(f.log->calls.empty());
  EXPECT_FALSE(f.state->sessionStarted());
}

TEST(RecordingDataDelegate, FirstSampleStartsTimelineThenFlagThenCallbackThenAppend) {
  Fixture f;
  int calls = 0;
  f.delegate->setOnSessionStarted([&] {
    // The flag is already set when the owner hears of the start.
    EXPECT_TRUE(f.state->sessionStarted());
    f.log->add("callback");
    calls++;
  });
  f.delegate->start();
  f.delegate->onBuffer(sample(100));
  f.delegate->onBuffer(sample(110));
  // The first sample starts the writer session, then the callback runs, then the append; the
  // second sample only appends.
  EXPECT_EQ(f.log->calls, (std::vector<std::string>{"startSession 100", "callback", "append 100", "append 110"}));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(*f.delegate->startPts(), MediaTime::make(100, 1000));
  // The end is the last sample's 110 ms plus its 10 ms duration.
  EXPECT_EQ(*f.delegate->endPts(), MediaTime::make(120, 1000));
}

TEST(RecordingDataDelegate, InvalidBuffersAreIgnoredEntirely) {
  Fixture f;
  f.delegate->start();
  SampleBuffer bad = sample(100);
  bad.valid = false;
  f.delegate->onBuffer(bad);
  EXPECT_FALSE(f.delegate->startPts());
  EXPECT_EQ(f.writer->sessionStarts, 0);
}

TEST(RecordingDataDelegate, EndTimeCountsZeroOrInvalidDurationAsZero) {
  struct Case {
    int64_t durationMs;  // negative: invalid
    int64_t expectedEndMs;
  };
  // Zero and invalid durations both leave the end at the 100 ms timestamp, while 25 ms gives 125
  // ms.
  for (Case c : {Case{0, 100}, Case{-1, 100}, Case{25, 125}}) {
    Fixture f;
    f.delegate->start();
    f.delegate->onBuffer(sample(100, c.durationMs));
    ASSERT_TRUE(f.delegate->endPts()) << c.durationMs;
    EXPECT_EQ(*f.delegate->endPts(), MediaTime::make(c.expectedEndMs, 1000)) << c.durationMs;
  }
}

TEST(RecordingDataDelegate, OutOfOrderSampleIsAppendedButKeepsEndPts) {
  Fixture f;
  f.delegate->start();
  f.delegate->onBuffer(sample(200));
  f.delegate->onBuffer(sample(150));
  EXPECT_EQ(f.input->appended.size(), 2u);
  // 200 ms plus 10 ms gives 210 ms, which the earlier sample's 160 ms does not lower.
  EXPECT_EQ(*f.delegate->endPts(), MediaTime::make(210, 1000));
}

TEST(RecordingDataDelegate, FailedAppendStillMovesEndPts) {
  Fixture f;
  f.input->appendResult = false;
  f.delegate->start();
  f.delegate->onBuffer(sample(100));
  // The append reports failure, yet the end still moves to 100 ms plus 10 ms.
  EXPECT_EQ(*f.delegate->endPts(), MediaTime::make(110, 1000));
}

TEST(RecordingDataDelegate, DropsWithoutMovingEndPtsWhenWriterOrTrackCannotTake) {
  struct Case {
    const char* what;
    MovieWriterStatus status;
    bool ready;
  };
  // In each case the sample is dropped, yet the timeline still starts and the callback still runs
  // once.
  for (Case c : {Case{"not ready", MovieWriterStatus::writing, false},
                 Case{"failed writer", MovieWriterStatus::failed, true},
                 Case{"unknown writer", MovieWriterStatus::unknown, true}}) {
    Fixture f;
    f.writer->statusValue = c.status;
    f.input->ready = c.ready;
    int calls = 0;
    f.delegate->setOnSessionStarted([&] { calls++; });
    f.delegate->start();
    f.delegate->onBuffer(sample(100));
    EXPECT_TRUE(f.input->appended.empty()) << c.what;
    EXPECT_FALSE(f.delegate->endPts()) << c.what;
    // The owner waiting for the timeline is released even so.
    EXPECT_EQ(calls, 1) << c.what;
    EXPECT_TRUE(f.state->sessionStarted()) << c.what;
    EXPECT_EQ(*f.delegate->startPts(), MediaTime::make(100, 1000)) << c.what;
  }
}

// A non-owner over state that has not started records its first time at 50 ms but neither appends
// nor starts a session; once the state is marked by someone else, the next sample is appended, the
// first time stays 50 ms and the callback never runs.
TEST(RecordingDataDelegate, NonOwnerRecordsStartButAppendsOnlyAfterTimelineStarts) {
  Fixture f(false);
  int calls = 0;
  f.delegate->setOnSessionStarted([&] { calls++; });
  f.delegate->start();
  f.delegate->onBuffer(sample(50));
  EXPECT_EQ(*f.delegate->startPts(), MediaTime::make(50, 1000));
  EXPECT_TRUE(f.input->appended.empty());
  EXPECT_EQ(f.writer->sessionStarts, 0);
  f.state->markSessionStarted();
  f.delegate->onBuffer(sample(60));
  EXPECT_EQ(f.input->appended.size(), 1u);
  EXPECT_EQ(*f.delegate->startPts(), MediaTime::make(50, 1000));
  EXPECT_EQ(calls, 0);
}

// The callback is read only when the first sample starts the timeline, so installing it later has
// no effect.
TEST(RecordingDataDelegate, CallbackInstalledAfterFirstSampleIsNeverCalled) {
  Fixture f;
  f.delegate->start();
  f.delegate->onBuffer(sample(100));
  int calls = 0;
  f.delegate->setOnSessionStarted([&] { calls++; });
  f.delegate->onBuffer(sample(110));
  EXPECT_EQ(calls, 0);
}

TEST(RecordingDataDelegate, StopThenStartResumesWithoutSecondTimelineStart) {
  Fixture f;
  int calls = 0;
  f.delegate->setOnSessionStarted([&] { calls++; });
  f.delegate->start();
  f.delegate->onBuffer(sample(100));
  f.delegate->stop();
  // Dropped while stopped, so it neither appends nor moves the end.
  f.delegate->onBuffer(sample(110));
  EXPECT_EQ(f.input->appended.size(), 1u);
  f.delegate->start();
  f.delegate->onBuffer(sample(120));
  EXPECT_EQ(f.input->appended.size(), 2u);
  EXPECT_EQ(f.writer->sessionStarts, 1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(*f.delegate->startPts(), MediaTime::make(100, 1000));
  // The end comes from the last accepted sample: 120 ms plus 10 ms.
  EXPECT_EQ(*f.delegate->endPts(), MediaTime::make(130, 1000));
}

// Audio-typed stream output and screen frames with any status other than complete or idle,
// including none and the out-of-range value 42, leave the log and both times untouched.
TEST(RecordingDataDelegate, ScreenIgnoresAudioOutputAndFramesWithoutCompleteOrIdleStatus) {
  Fixture f;
  f.delegate->start();
  SampleBuffer audio = screenFrame(100, FrameStatus::complete);
  f.delegate->streamDidOutputSampleBuffer(audio, StreamOutputType::audio);

  f.delegate->streamDidOutputSampleBuffer(sample(100), StreamOutputType::screen);  // no status
  for (FrameStatus s : {FrameStatus::blank, FrameStatus::suspended, FrameStatus::started, FrameStatus::stopped,
                        static_cast<FrameStatus>(42)}) {
    f.delegate->streamDidOutputSampleBuffer(screenFrame(100, s), StreamOutputType::screen);
  }
  EXPECT_TRUE(f.log->calls.empty());
  EXPECT_FALSE(f.delegate->startPts());
  EXPECT_FALSE(f.delegate->endPts());
}

// Idle frames move the end in every state, before start and after stop, but are never appended and
// never move the end backwards: 300 plus 10 gives 310, which 250 plus 10 does not lower.
TEST(RecordingDataDelegate, IdleFramesMoveEndPtsInEveryState) {
  Fixture f;
  f.delegate->streamDidOutputSampleBuffer(screenFrame(100, FrameStatus::idle), StreamOutputType::screen);
  EXPECT_EQ(*f.delegate->endPts(), MediaTime::make(110, 1000));  // holding
  f.delegate->start();
  f.delegate->streamDidOutputSampleBuffer(screenFrame(200, FrameStatus::complete), StreamOutputType::screen);
  f.delegate->stop();
  f.delegate->streamDidOutputSampleBuffer(screenFrame(300, FrameStatus::idle), StreamOutputType::screen);
  EXPECT_EQ(*f.delegate->endPts(), MediaTime::make(310, 1000));  // stopped
  f.delegate->streamDidOutputSampleBuffer(screenFrame(250, FrameStatus::idle), StreamOutputType::screen);
  EXPECT_EQ(*f.delegate->endPts(), MediaTime::make(310, 1000));  // never backwards
  EXPECT_EQ(f.input->appended.size(), 1u);                       // idle frames are never appended
}

// Complete frames seen before start are kept, not appended. After start, the first idle frame
// appends the latest kept image (first byte 20) retimed to the idle frame's 30 ms and 16 ms, and
// the session starts at 30. The next idle frame at 40 ms only extends the end to 50.
TEST(RecordingDataDelegate, UnchangingScreenStartsWithKeptFrameAtIdleTime) {
  Fixture f;
  f.delegate->streamDidOutputSampleBuffer(screenFrame(10, FrameStatus::complete), StreamOutputType::screen);
  f.delegate->streamDidOutputSampleBuffer(screenFrame(20, FrameStatus::complete), StreamOutputType::screen);
  f.delegate->start();
  f.delegate->streamDidOutputSampleBuffer(screenFrame(30, FrameStatus::idle, 16), StreamOutputType::screen);
  ASSERT_EQ(f.input->appended.size(), 1u);
  const SampleBuffer& first = f.input->appended[0];
  EXPECT_EQ(first.presentationTimeStamp, MediaTime::make(30, 1000));
  EXPECT_EQ(first.duration, MediaTime::make(16, 1000));
  EXPECT_EQ(first.video->planes[0][0], 20);  // the latest kept image
  EXPECT_EQ(*f.delegate->startPts(), MediaTime::make(30, 1000));
  EXPECT_EQ(f.log->calls.front(), "startSession 30");
  // Later idle frames only extend the end.
  f.delegate->streamDidOutputSampleBuffer(screenFrame(40, FrameStatus::idle), StreamOutputType::screen);
  EXPECT_EQ(f.input->appended.size(), 1u);
  EXPECT_EQ(*f.delegate->endPts(), MediaTime::make(50, 1000));
}

// With no kept image an idle frame cannot start the timeline; the first complete frame, at 40 ms,
// does.
TEST(RecordingDataDelegate, NoKeptFrameWaitsForFirstCompleteFrame) {
  Fixture f;
  f.delegate->start();
  f.delegate->streamDidOutputSampleBuffer(screenFrame(30, FrameStatus::idle), StreamOutputType::screen);
  EXPECT_TRUE(f.input->appended.empty());
  EXPECT_FALSE(f.delegate->startPts());
  f.delegate->streamDidOutputSampleBuffer(screenFrame(40, FrameStatus::complete), StreamOutputType::screen);
  EXPECT_EQ(*f.delegate->startPts(), MediaTime::make(40, 1000));
}

// An idle frame with an invalid timestamp cannot be retimed, so the start stays unset until a
// timed idle frame at 50 ms arrives.
TEST(RecordingDataDelegate, FailedRetimingLetsTheNextIdleFrameTry) {
  Fixture f;
  f.delegate->streamDidOutputSampleBuffer(screenFrame(10, FrameStatus::complete), StreamOutputType::screen);
  f.delegate->start();
  SampleBuffer untimed = screenFrame(0, FrameStatus::idle);
  untimed.presentationTimeStamp = MediaTime::invalid();
  f.delegate->streamDidOutputSampleBuffer(untimed, StreamOutputType::screen);
  EXPECT_FALSE(f.delegate->startPts());
  f.delegate->streamDidOutputSampleBuffer(screenFrame(50, FrameStatus::idle), StreamOutputType::screen);
  EXPECT_EQ(*f.delegate->startPts(), MediaTime::make(50, 1000));
}

// An invalid complete frame after start is ignored and does not replace the kept image, so the
// idle frame at 30 ms appends the image whose first byte is 10.
TEST(RecordingDataDelegate, CompleteFramesAfterStartDoNotReplaceKeptFrame) {
  Fixture f;
  f.delegate->streamDidOutputSampleBuffer(screenFrame(10, FrameStatus::complete), StreamOutputType::screen);
  f.delegate->start();
  // Still waiting after this one (it is invalid), so the kept frame decides.
  SampleBuffer late = screenFrame(20, FrameStatus::complete);
  late.valid = false;
  f.delegate->streamDidOutputSampleBuffer(late, StreamOutputType::screen);
  f.delegate->streamDidOutputSampleBuffer(screenFrame(30, FrameStatus::idle), StreamOutputType::screen);
  ASSERT_EQ(f.input->appended.size(), 1u);
  EXPECT_EQ(f.input->appended[0].video->planes[0][0], 10);
  EXPECT_EQ(f.input->appended[0].presentationTimeStamp, MediaTime::make(30, 1000));
}

TEST(RecordingDataDelegate, SharedStateIsSafeAcrossQueues) {
  // A timeline owner and a non-owner fed from two threads while the owner's
  // thread reads the times: no data race (run under TSan/ASan builds), every
  // non-owner append follows the timeline start.
  auto state = std::make_shared<RecordingSessionState>();
  // Both fixtures share one state, so the video owner's first sample is what lets the audio
  // delegate append.
  Fixture video(true, state);
  Fixture audio(false, state);
  std::atomic<bool> timelineStarted{false};
  video.writer->statusValue = MovieWriterStatus::writing;
  video.delegate->setOnSessionStarted([&] { timelineStarted = true; });
  video.delegate->start();
  audio.delegate->start();
  // Each thread feeds 2000 samples at 1000 to 2999 ms; the owner appends all of its samples, and
  // its end is 2999 plus 10, or 3009 ms.
  std::thread v([&] {
    for (int i = 0; i < 2000; i++) video.delegate->onBuffer(sample(1000 + i));
  });
  std::thread a([&] {
    for (int i = 0; i < 2000; i++) audio.delegate->onBuffer(sample(1000 + i));
  });
  // The main thread reads the times while both threads write them, which is where a race detector
  // would report a data race.
  for (int i = 0; i < 2000; i++) {
    (void)video.delegate->endPts();
    (void)audio.delegate->startPts();
  }
  v.join();
  a.join();
  EXPECT_TRUE(timelineStarted);
  EXPECT_EQ(video.input->appended.size(), 2000u);
  EXPECT_EQ(*video.delegate->endPts(), MediaTime::make(3009, 1000));
}

TEST(RecordingDataDelegate, StreamErrorWritesOneStderrLine) {
  Fixture f;
  testing::internal::CaptureStderr();
  f.delegate->streamDidStopWithError("The display went away");
  std::string err = testing::internal::GetCapturedStderr();
  // A stream error prints exactly one line with this prefix and leaves the end unset.
  EXPECT_EQ(err, "Got error from stream: The display went away\n");
  EXPECT_FALSE(f.delegate->endPts());
}

// Traced: frames 100, 110, 140 and the idle 150 arrive, and 2 more were dropped before 140, for 6
// frames. Skipped are 110 (input not ready), the 2 queue drops and the 1 the writer left out, for
// 4. No frame reported missed ticks.
TEST(RecordingDataDelegate, StopSaysHowManyFramesOfHowManyWereSkipped) {
  Fixture f;
  f.delegate->start();
  f.delegate->streamDidOutputSampleBuffer(screenFrame(100, FrameStatus::complete), StreamOutputType::screen);
  // The writer is busy for one frame.
  f.input->ready = false;
  f.delegate->streamDidOutputSampleBuffer(screenFrame(110, FrameStatus::complete), StreamOutputType::screen);
  f.input->ready = true;
  // The stream skipped two ticks before this one.
  SampleBuffer late = screenFrame(140, FrameStatus::complete);
  late.droppedBefore = 2;
  f.delegate->streamDidOutputSampleBuffer(late, StreamOutputType::screen);
  // An unchanged screen loses nothing.
  f.delegate->streamDidOutputSampleBuffer(screenFrame(150, FrameStatus::idle), StreamOutputType::screen);
  // The writer took one but left it out.
  f.input->leftOut = 1;
  testing::internal::CaptureStderr();
  f.delegate->stop();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "screen: skipped 4 of 6 frames (0 missed ticks, 2 queue drops)\n");

  // The next stretch starts afresh and, losing nothing, says nothing.
  f.delegate->start();
  f.delegate->streamDidOutputSampleBuffer(screenFrame(200, FrameStatus::complete), StreamOutputType::screen);
  testing::internal::CaptureStderr();
  f.delegate->stop();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A buffer with an audio payload is counted as an audio buffer: 2 delivered plus 2 dropped before
// the second gives 4, of which 2 were skipped.
TEST(RecordingDataDelegate, AudioTrackCountsBuffersItsSourceDropped) {
  Fixture f(false);
  f.state->markSessionStarted();
  f.delegate->start();
  SampleBuffer first = sample(100);
  first.audio = std::make_shared<AudioData>();
  f.delegate->captureOutput(first);
  SampleBuffer next = first;
  next.presentationTimeStamp = MediaTime::make(130, 1000);
  next.droppedBefore = 2;
  f.delegate->captureOutput(next);
  testing::internal::CaptureStderr();
  f.delegate->stop();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "audio: skipped 2 of 4 audio buffers\n");
}

// Missed ticks and queue drops are counted apart: frames 100 and 170 plus 3 missed ticks and 1
// drop give 6 frames, of which 4 were skipped.
TEST(RecordingDataDelegate, StopTellsMissedTicksApartFromQueueDrops) {
  Fixture f;
  f.delegate->start();
  f.delegate->streamDidOutputSampleBuffer(screenFrame(100, FrameStatus::complete), StreamOutputType::screen);
  SampleBuffer late = screenFrame(170, FrameStatus::complete);
  late.missedTicksBefore = 3;
  late.droppedBefore = 1;
  f.delegate->streamDidOutputSampleBuffer(late, StreamOutputType::screen);
  testing::internal::CaptureStderr();
  f.delegate->stop();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "screen: skipped 4 of 6 frames (3 missed ticks, 1 queue drops)\n");
}

// With a start moment of 200 ms, frames stamped before it, complete or idle, are held back; the
// complete frame at 205 ms starts the session and is appended, and a later frame at 201 ms is
// appended because the start has already happened.
TEST(RecordingDataDelegate, StartAtHoldsBackFramesShownBeforeTheMoment) {
  Fixture f;
  f.delegate->startAt(MediaTime::make(200, 1000));
  // Read before the start but handled after it: not the start's picture.
  f.delegate->streamDidOutputSampleBuffer(screenFrame(190, FrameStatus::complete), StreamOutputType::screen);
  f.delegate->streamDidOutputSampleBuffer(screenFrame(195, FrameStatus::idle), StreamOutputType::screen);
  EXPECT_TRUE(f.log->calls.empty());
  EXPECT_FALSE(f.delegate->startPts());
  f.delegate->streamDidOutputSampleBuffer(screenFrame(205, FrameStatus::complete), StreamOutputType::screen);
  EXPECT_EQ(f.log->calls, (std::vector<std::string>{"startSession 205", "append 205"}));
  EXPECT_EQ(*f.delegate->startPts(), MediaTime::make(205, 1000));
  // Once started, the moment no longer matters.
  f.delegate->streamDidOutputSampleBuffer(screenFrame(201, FrameStatus::complete), StreamOutputType::screen);
  EXPECT_EQ(f.log->calls.back(), "append 201");
}

// The frame kept at 100 ms is replaced by the complete frame held at 150 ms; the idle frame at 190
// ms is before the moment and does nothing, and the idle frame at 203 ms appends the held image
// (first byte 150) retimed to 203, starting the session there.
TEST(RecordingDataDelegate, StartAtRetimesTheLatestFrameHeldToAnIdleFrameAfterTheMoment) {
  Fixture f;
  f.delegate->streamDidOutputSampleBuffer(screenFrame(100, FrameStatus::complete), StreamOutputType::screen);
  f.delegate->startAt(MediaTime::make(200, 1000));
  f.delegate->streamDidOutputSampleBuffer(screenFrame(150, FrameStatus::complete), StreamOutputType::screen);
  f.delegate->streamDidOutputSampleBuffer(screenFrame(190, FrameStatus::idle), StreamOutputType::screen);
  EXPECT_TRUE(f.log->calls.empty());
  // The stream's picture of the moment equals the one held: it comes idle.
  f.delegate->streamDidOutputSampleBuffer(screenFrame(203, FrameStatus::idle), StreamOutputType::screen);
  EXPECT_EQ(f.log->calls, (std::vector<std::string>{"startSession 203", "append 203"}));
  ASSERT_EQ(f.input->appended.size(), 1u);
  EXPECT_EQ(f.input->appended[0].video->planes[0][0], 150);
}

// onAppend holds the append open for 100 ms. The main thread waits until the timeline has started
// and the append has begun, then stops; the end is expected to be 100 plus 10 ms as soon as stop
// returns, so stop must wait for the append in progress.
TEST(RecordingDataDelegate, StopWaitsForTheFrameBeingAppended) {
  Fixture f;
  std::atomic<bool> appending{false};
  f.input->onAppend = [&] {
    appending = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  std::atomic<bool> started{false};
  f.delegate->setOnSessionStarted([&] { started = true; });
  f.delegate->start();
  std::thread capture([&] {
    f.delegate->streamDidOutputSampleBuffer(screenFrame(100, FrameStatus::complete), StreamOutputType::screen);
  });
  // The owner saw the timeline start and stops at once.
  while (!started || !appending) std::this_thread::yield();
  f.delegate->stop();
  EXPECT_EQ(f.delegate->endPts(), MediaTime::make(110, 1000));
  capture.join();
}
