#include "commands/IdleWatchdog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ManualIdleClock.hpp"

namespace vorlet {
namespace {

using namespace std::chrono_literals;

// Can let a tick pass from inside the next now() the test's thread makes: a
// check then runs in the middle of a watchdog call that reads the clock.
class CheckInsideClock : public ManualIdleClock {
 public:
  using ManualIdleClock::ManualIdleClock;
  void checkInsideNextNow() { checkOn_ = std::this_thread::get_id(); }
  bool checked() const { return checked_; }
  TimePoint now() override {
    if (checkOn_.load() == std::this_thread::get_id()) {
      checkOn_ = std::thread::id();
      checked_ = tick();
    }
    return ManualIdleClock::now();
  }

 private:
  std::atomic<std::thread::id> checkOn_{};
  std::atomic<bool> checked_{false};
};

struct Harness {
  std::shared_ptr<CheckInsideClock> clock =
      std::make_shared<CheckInsideClock>(std::chrono::system_clock::time_point(1'700'000'000s));
  IdleWatchdog watchdog{clock, [c = clock](int code) { c->endProcess(code); }};
  ~Harness() { clock->close(); }

  // Advances a minute and lets the tick pass; true when the process was ended.
  bool minutePasses() {
    clock->advance(60s);
    EXPECT_TRUE(clock->tick());
    return clock->endCode().has_value();
  }
  // The tick (1-based) at which the process ends, or 0 when it does not end within `ticks`.
  int endingTick(int ticks) {
    for (int i = 1; i <= ticks; ++i)
      if (minutePasses()) return i;
    return 0;
  }
};

TEST(IdleWatchdog, WithoutActivityEndsAtTheFirstTickMoreThanFiveMinutesAfterConstruction) {
  struct Case {
    std::chrono::milliseconds startDelay;  // from construction to the timer's start
    int endingTick;
  };
  for (const Case c : {Case{1ms, 5}, Case{0ms, 6} /* exactly 300.0 s is not more than 300 s */}) {
    Harness h;
    h.clock->advance(c.startDelay);
    h.watchdog.start();
    testing::internal::CaptureStderr();
    const int tick = h.endingTick(7);
    const std::string stderrText = testing::internal::GetCapturedStderr();
    EXPECT_EQ(tick, c.endingTick) << c.startDelay.count();
    EXPECT_EQ(h.clock->endCode(), 0);
    EXPECT_EQ(stderrText, "No activity for 5 minutes and not recording, exiting...\n");
  }
}

TEST(IdleWatchdog, ActivityRestartsTheCount) {
  Harness h;
  h.watchdog.start();
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(h.minutePasses());
  h.clock->advance(30s);
  h.watchdog.noteActivity();  // at 4:30
  h.clock->advance(-30s);
  // Ticks at 5:00 ... 9:00 are at most 270 s after it; 10:00 is 330 s.
  EXPECT_EQ(h.endingTick(7), 6);
}

TEST(IdleWatchdog, RecordingOfAnyLengthKeepsTheProcessAndTheCountRestartsAtItsEnd) {
  Harness h;
  h.watchdog.start();
  h.watchdog.recordingStarted();
  EXPECT_TRUE(h.watchdog.isRecording());
  EXPECT_EQ(h.endingTick(10), 0);  // ten minutes
  // A check in the middle of the end must see the recording, or the new
  // count, never the end of the recording with the count from before it.
  h.clock->checkInsideNextNow();
  h.watchdog.recordingEnded();
  EXPECT_TRUE(h.clock->checked());
  EXPECT_FALSE(h.clock->endCode().has_value());
  EXPECT_FALSE(h.watchdog.isRecording());
  // The fifth tick after it is exactly 300 s later, not more.
  EXPECT_EQ(h.endingTick(7), 6);
}

}  // namespace
}  // namespace vorlet
