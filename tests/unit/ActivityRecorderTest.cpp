/*
 * Exercises ActivityRecorder against a fake input monitor that keeps each registered mask and
 * handler and runs the handlers on whichever thread calls send, so a test can play the main
 * thread. The fixture makes recorders that write their five logs into a temporary folder and
 * collect click callbacks in clicks_. A recording goes warmup, then optionally hold, then start
 * and stop, or cancel; the tests check the exact file text at each stage, which events reach which
 * file, when clicks are reported, how warm-up fails, and that stop neither races appends nor waits
 * on a blocked callback.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "TempFolder.hpp"
#include "base/Tasks.hpp"
#include "recorder/ActivityRecorder.hpp"

using namespace vorlet;
using nlohmann::json;

namespace {

// Delivers events when the test says so, like the main thread would.
class FakeInputMonitor : public InputMonitor {
 public:
  // The failing case is checked before the forbidden one; a granted token equals the number of
  // handlers, so the first monitor gets 1, the value tests expect in removed.
  uint64_t addGlobalMonitorForEvents(uint64_t mask, std::function<void(const InputEvent&)> handler) override {
    if (failing) throw std::runtime_error("Cannot monitor the input");
    if (forbidden) throw InputNotObservable("the desktop keeps its input to itself");
    masks.push_back(mask);
    handlers.push_back(std::move(handler));
    return handlers.size();
  }
  void removeMonitor(uint64_t token) override { removed.push_back(token); }
  // Atomic because the threaded tests read the flags on the sending thread while the test thread
  // may set them.
  uint64_t modifierFlags() override { return flags.load(); }

  // Deltas are always 1.5 and -2, and every handler runs synchronously on the caller's thread,
  // which is what lets the threaded tests deliver events concurrently with stop().
  void send(EventType type, double timestamp = 1.5, double x = 10.25, double y = 20.5, uint64_t phase = 0) {
    InputEvent event;
    event.type = static_cast<uint32_t>(type);
    event.timestamp = timestamp;
    event.x = x;
    event.y = y;
    event.deltaX = 1.5;
    event.deltaY = -2;
    event.phase = phase;
    for (auto& handler : handlers) handler(event);
  }

  std::vector<uint64_t> masks;
  std::vector<std::function<void(const InputEvent&)>> handlers;
  std::vector<uint64_t> removed;
  std::atomic<uint64_t> flags{0};
  bool failing = false;
  bool forbidden = false;
};

struct Click {
  double timestamp, x, y;
};

class ActivityRecorderTest : public ::testing::Test {
 protected:
  std::unique_ptr<ActivityRecorder> make(bool interactive) {
    return std::make_unique<ActivityRecorder>(monitor_, dir_, interactive,
                                              [this](double t, double x, double y) { clicks_.push_back({t, x, y}); });
  }
  std::string contents(const std::string& name) const { return fileContents(folder_.file(name)); }
  json items(const std::string& name) const { return json::parse(contents(name)); }

  // folder_ must stay declared before dir_, which is initialised from its path.
  TempFolder folder_{"vorlet-activity"};
  const std::string dir_ = folder_.path();
  FakeInputMonitor monitor_;
  std::vector<Click> clicks_;
};

}  // namespace

// A warmed-up log holds only "[" and a stopped one "[]\n"; the monitor outlives stop and is
// removed only when the recorder is destroyed, with token 1.
TEST_F(ActivityRecorderTest, StartAndStopWithoutInputLeavesFiveEmptyArrays) {
  auto recorder = make(false);
  recorder->warmup();
  ASSERT_EQ(monitor_.masks, std::vector<uint64_t>{0xE400CFE});
  for (const char* name : ActivityRecorder::activityFileNames) EXPECT_EQ(contents(name), "[") << name;
  recorder->start();
  EXPECT_TRUE(monitor_.removed.empty());
  recorder->stop();
  for (const char* name : ActivityRecorder::activityFileNames) EXPECT_EQ(contents(name), "[]\n") << name;
  // The monitor goes with the recording, once.
  recorder.reset();
  EXPECT_EQ(monitor_.removed, std::vector<uint64_t>{1});
}

TEST_F(ActivityRecorderTest, EachEventGoesToItsFile) {
  auto recorder = make(false);
  recorder->warmup();
  // Besides dropping events outside start and stop, the repeated start must not duplicate
  // anything: each event below appears once.
  monitor_.send(EventType::keyDown, 0.5);  // before start: ignored
  recorder->start();
  recorder->start();
  monitor_.send(EventType::keyDown, 1);
  monitor_.send(EventType::keyDown, 1.25);  // a repeat is one more keyDown
  monitor_.send(EventType::keyUp, 2);
  monitor_.send(EventType::mouseMoved, 3, 100.25, 40.5);
  monitor_.send(EventType::rightMouseDragged, 4);
  monitor_.send(EventType::otherMouseDragged, 4.5);
  monitor_.send(EventType::leftMouseDown, 5);
  monitor_.send(EventType::otherMouseUp, 6);
  // Phase 0 logs as "none", began | changed as "unknown" and ended as "ended".
  monitor_.send(EventType::scrollWheel, 7, 1, 2, 0);
  monitor_.send(EventType::scrollWheel, 8, 1, 2, kScrollPhaseBegan | kScrollPhaseChanged);
  monitor_.send(EventType::scrollWheel, 9, 1, 2, kScrollPhaseEnded);
  recorder->stop();
  monitor_.send(EventType::keyDown, 10);  // after stop: ignored

  // Keystrokes are compared as text to pin the layout: one item per line after two spaces, the
  // bracket closing right after the last item; the other files are compared as parsed JSON.
  EXPECT_EQ(contents("keystrokes.json"),
            "[\n  {\"redacted\":true,\"timestamp\":1.0,\"type\":\"keyDown\"},\n"
            "  {\"redacted\":true,\"timestamp\":1.25,\"type\":\"keyDown\"},\n"
            "  {\"redacted\":true,\"timestamp\":2.0,\"type\":\"keyUp\"}]\n");
  EXPECT_EQ(items("mousemoves.json"),
            json::parse(R"([{"deltaX":1.5,"deltaY":-2,"timestamp":3,"type":"mouseMoved","x":100.25,"y":40.5}])"));
  const json drags = items("mousedrags.json");
  ASSERT_EQ(drags.size(), 2u);
  EXPECT_EQ(drags[0]["type"], "rightMouseDragged");
  EXPECT_EQ(drags[1]["type"], "otherMouseDragged");
  EXPECT_EQ(items("mouseclicks.json"),
            json::parse(R"([{"timestamp":5,"type":"leftMouseDown","x":10.25,"y":20.5},
                            {"timestamp":6,"type":"otherMouseUp","x":10.25,"y":20.5}])"));
  const json scrolls = items("scrollwheel.json");
  ASSERT_EQ(scrolls.size(), 3u);
  EXPECT_EQ(scrolls[0]["phase"], "none");
  EXPECT_EQ(scrolls[1]["phase"], "unknown");
  EXPECT_EQ(scrolls[2]["phase"], "ended");
  EXPECT_TRUE(clicks_.empty()) << "not the interactive kind";
}

// Only presses (left, right, other) call back, and not while caps lock is in the flags: of eight
// events four call back, while the seven press and release events all reach the click log and the
// drag goes elsewhere.
TEST_F(ActivityRecorderTest, ClickCallbackOnlyForPressesInInteractiveKindWithCapsLockOff) {
  auto recorder = make(true);
  recorder->warmup();
  recorder->start();
  monitor_.send(EventType::leftMouseDown, 1, 100.7, 200.2);
  monitor_.send(EventType::leftMouseUp, 2);
  monitor_.send(EventType::rightMouseDown, 3);
  monitor_.send(EventType::otherMouseDown, 4);
  monitor_.send(EventType::otherMouseUp, 5);
  monitor_.send(EventType::leftMouseDragged, 6);
  monitor_.flags = kModifierFlagCapsLock | 0x20000;
  monitor_.send(EventType::leftMouseDown, 7);
  monitor_.flags = 0x20000;  // shift alone does not matter
  monitor_.send(EventType::rightMouseDown, 8);
  recorder->stop();
  ASSERT_EQ(clicks_.size(), 4u);
  EXPECT_EQ(clicks_[0].timestamp, 1);
  EXPECT_EQ(clicks_[0].x, 100.7);
  EXPECT_EQ(clicks_[0].y, 200.2);
  EXPECT_EQ(clicks_[1].timestamp, 3);
  EXPECT_EQ(clicks_[2].timestamp, 4);
  EXPECT_EQ(clicks_[3].timestamp, 8);
  EXPECT_EQ(items("mouseclicks.json").size(), 7u);  // every press and release is logged
}

// cancel deletes every log even when one is already gone, and an event after it calls back
// nothing.
TEST_F(ActivityRecorderTest, CancelRemovesTheFiles) {
  auto recorder = make(true);
  recorder->warmup();
  ::unlink((dir_ + "/mousedrags.json").c_str());  // already gone: the others still go
  recorder->cancel();
  monitor_.send(EventType::leftMouseDown);
  for (const char* name : ActivityRecorder::activityFileNames) {
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/" + name)) << name;
  }
  EXPECT_TRUE(clicks_.empty());
  EXPECT_EQ(monitor_.removed, std::vector<uint64_t>{1});
}

// A failed warm-up hands back the monitor it registered, token 1.
TEST_F(ActivityRecorderTest, WarmupFailsInAMissingFolderAndTakesItsMonitorBack) {
  ActivityRecorder recorder(monitor_, dir_ + "/missing", false, nullptr);
  EXPECT_THROW(recorder.warmup(), std::runtime_error);
  EXPECT_EQ(monitor_.removed, std::vector<uint64_t>{1});
}

// Input that cannot be monitored fails the warm-up before an earlier log is
// emptied.
TEST_F(ActivityRecorderTest, WarmupFailsWhenInputCannotBeMonitored) {
  // The earlier log keeps its text and no other log is created, so the monitor is asked before any
  // file is emptied or made.
  std::ofstream(dir_ + "/keystrokes.json") << "an earlier recording's";
  monitor_.failing = true;
  auto recorder = make(false);
  EXPECT_THROW(recorder->warmup(), std::runtime_error);
  EXPECT_EQ(contents("keystrokes.json"), "an earlier recording's");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/mousemoves.json"));
}

// Where the desktop forbids observing input, the recording goes on with
// valid empty logs (no click ever taken) and one line saying why.
class ForbiddenInputTest : public ActivityRecorderTest, public ::testing::WithParamInterface<bool> {};

// Run for both kinds: the message names click screenshots only for the interactive one, the logs
// still close as "[]\n", and no removal happens because no token was granted.
TEST_P(ForbiddenInputTest, LogsStayEmptyAndTheReasonIsToldOnce) {
  const bool interactive = GetParam();
  monitor_.forbidden = true;
  auto recorder = make(interactive);
  testing::internal::CaptureStderr();
  recorder->warmup();
  recorder->hold();
  recorder->start(1);
  recorder->stop();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string(interactive ? "Input is not logged and clicks take no screenshots: " : "Input is not logged: ") +
                "the desktop keeps its input to itself\n");
  for (const char* name : ActivityRecorder::activityFileNames) EXPECT_EQ(contents(name), "[]\n") << name;
  recorder.reset();
  EXPECT_TRUE(monitor_.removed.empty());
  EXPECT_TRUE(clicks_.empty());

  // A cancelled recording takes its empty logs back.
  auto cancelled = make(interactive);
  testing::internal::CaptureStderr();
  cancelled->warmup();
  cancelled->cancel();
  testing::internal::GetCapturedStderr();
  for (const char* name : ActivityRecorder::activityFileNames) {
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/" + name)) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ForbiddenInputTest, ::testing::Bool());

// The logs of an earlier recording are emptied; a link in place of one is
// refused before any log is touched, and nothing outside is written.
TEST_F(ActivityRecorderTest, EmptiesEarlierLogsButRefusesALinkBeforeTouchingAny) {
  // A 500-character earlier log, a file outside the folder and a link to it in place of the click
  // log set up the refusal below.
  std::ofstream(dir_ + "/keystrokes.json") << std::string(500, 'x');
  const std::string outside = dir_ + "/../vorlet-activity-outside.json";
  std::ofstream(outside) << "the user's own file";
  std::filesystem::create_symlink(outside, dir_ + "/mouseclicks.json");
  auto recorder = make(false);
  try {
    recorder->warmup();
    FAIL() << "warmup() opened a log through a link";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot open " + dir_ + "/mouseclicks.json: it is a symbolic link, not a regular file");
  }
  EXPECT_EQ(contents("keystrokes.json"), std::string(500, 'x'));
  EXPECT_EQ(fileContents(outside), "the user's own file");
  for (const char* name : {"mousemoves.json", "mousedrags.json", "scrollwheel.json"}) {
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/" + name)) << name;
  }
  // No handler was registered, so the link is refused before the input is monitored.
  EXPECT_TRUE(monitor_.handlers.empty());
  std::filesystem::remove(outside);

  std::filesystem::remove(dir_ + "/mouseclicks.json");
  // Once the link is gone a new recording empties the 500-character log to "[]\n" like the others.
  auto next = make(false);
  next->warmup();
  next->start();
  next->stop();
  for (const char* name : ActivityRecorder::activityFileNames) EXPECT_EQ(contents(name), "[]\n") << name;
}

// Input between hold() and start() waits for the start time: what came
// before it is neither logged nor clicked, what came after is, in order, and
// so is every later event of the recording's time.
TEST_F(ActivityRecorderTest, LogsNothingFromBeforeTheStartTime) {
  // During hold events wait; start(10) keeps only those stamped 10 or later, so 9.75 and 9.9 are
  // dropped and 10.25 and 10.5 are logged, and the late 9.5 sent after start is dropped too.
  auto recorder = make(true);
  recorder->warmup();
  recorder->hold();
  monitor_.send(EventType::leftMouseDown, 9.75);
  monitor_.send(EventType::mouseMoved, 9.9);
  monitor_.send(EventType::rightMouseDown, 10.25);
  monitor_.send(EventType::mouseMoved, 10.5);
  EXPECT_TRUE(clicks_.empty()) << "no click before the start";
  // Held events are not written yet: the click log is still only its opening bracket.
  EXPECT_EQ(contents("mouseclicks.json"), "[");
  recorder->start(10);
  monitor_.send(EventType::leftMouseDown, 9.5);  // delivered late, from before the start
  monitor_.send(EventType::otherMouseDown, 11);
  recorder->stop();
  EXPECT_EQ(items("mouseclicks.json"),
            json::parse(R"([{"timestamp":10.25,"type":"rightMouseDown","x":10.25,"y":20.5},
                            {"timestamp":11,"type":"otherMouseDown","x":10.25,"y":20.5}])"));
  ASSERT_EQ(items("mousemoves.json").size(), 1u);
  EXPECT_EQ(items("mousemoves.json")[0]["timestamp"], 10.5);
  ASSERT_EQ(clicks_.size(), 2u);
  EXPECT_EQ(clicks_[0].timestamp, 10.25);
  EXPECT_EQ(clicks_[1].timestamp, 11);
}

// Events keep arriving from another thread while the task stops the logger:
// nothing may follow the closing bracket, and no item may be cut.
TEST_F(ActivityRecorderTest, StopNeverInterleavesWithAnAppend) {
  // Twenty rounds give the sender many chances to land an append mid-stop.
  for (int round = 0; round < 20; ++round) {
    // Each round is a new recording: its logs are new files.
    for (const char* name : ActivityRecorder::activityFileNames) std::filesystem::remove(dir_ + "/" + name);
    FakeInputMonitor monitor;
    ActivityRecorder recorder(monitor, dir_, true, [](double, double, double) {});
    recorder.warmup();
    recorder.start();
    std::atomic<bool> running{true};
    std::thread mainThread([&] {
      int i = 0;
      while (running.load()) {
        monitor.send(i % 2 ? EventType::mouseMoved : EventType::leftMouseDown, i);
        ++i;
      }
    });
    // The short sleeps let events pile up before stop and keep coming after it, so a late append
    // would change the files read at stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    recorder.stop();
    const std::string moves = contents("mousemoves.json");
    const std::string clicks = contents("mouseclicks.json");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    running = false;
    mainThread.join();
    EXPECT_EQ(contents("mousemoves.json"), moves) << "appended after stop";
    EXPECT_EQ(contents("mouseclicks.json"), clicks) << "appended after stop";
    // The last two characters must be the closing bracket and line feed, and both files must
    // parse, so no item was cut.
    EXPECT_EQ(moves.substr(moves.size() - 2), "]\n");
    EXPECT_NO_THROW(json::parse(moves));
    EXPECT_NO_THROW(json::parse(clicks));
  }
}

// The callback sleeps 50 ms; stop returning before callbackDone is set would fail the check after
// it.
TEST_F(ActivityRecorderTest, StopWaitsForAClickCallbackInProgress) {
  std::atomic<bool> inCallback{false}, callbackDone{false};
  ActivityRecorder recorder(monitor_, dir_, true, [&](double, double, double) {
    inCallback = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    callbackDone = true;
  });
  recorder.warmup();
  recorder.start();
  std::thread mainThread([&] { monitor_.send(EventType::leftMouseDown); });
  while (!inCallback.load()) std::this_thread::yield();
  recorder.stop();
  EXPECT_TRUE(callbackDone.load());
  mainThread.join();
  EXPECT_EQ(items("mouseclicks.json").size(), 1u);
}

// The callback takes a screenshot on the main thread; meanwhile the logger's
// files are not held.
TEST_F(ActivityRecorderTest, AClickCallbackInProgressHoldsNoLockOverTheFiles) {
  // OneShot is used as a one-time signal: the callback reports it is in, then blocks until the
  // test releases it.
  OneShot<Unit> inCallback, release;
  ActivityRecorder recorder(monitor_, dir_, true, [&](double, double, double) {
    inCallback.resume({});
    release.wait(std::chrono::seconds(10));
  });
  recorder.warmup();
  recorder.start();
  std::thread mainThread([&] { monitor_.send(EventType::leftMouseDown); });
  ASSERT_TRUE(inCallback.wait(std::chrono::seconds(10)));

  OneShot<Unit> logged;
  std::thread other([&] {
    monitor_.send(EventType::mouseMoved);
    logged.resume({});
  });
  // A move sent from a second thread must be logged within 5 s while the click callback is still
  // blocked.
  EXPECT_TRUE(logged.wait(std::chrono::seconds(5))) << "the move waited for the screenshot";
  release.resume({});
  mainThread.join();
  other.join();
  recorder.stop();
  EXPECT_EQ(items("mousemoves.json").size(), 1u);
  // Both the move and the click that was waiting on the callback end up logged once.
  EXPECT_EQ(items("mouseclicks.json").size(), 1u);
}
