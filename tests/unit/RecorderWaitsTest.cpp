#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "recorder/RecorderWaits.hpp"

namespace vorlet {

namespace {

using namespace std::chrono_literals;

// A track fed on another thread: its end grows by `step` seconds every 10 ms
// until it reaches `last`.
class GrowingTrack {
 public:
  GrowingTrack(double first, double step, double last) : endMs_(static_cast<int64_t>(first * 1000)) {
    if (step <= 0) return;
    feeder_ = std::thread([this, step, last] {
      while (!stop_ && endMs_.load() < static_cast<int64_t>(last * 1000)) {
        std::this_thread::sleep_for(10ms);
        endMs_ += static_cast<int64_t>(step * 1000);
      }
    });
  }
  ~GrowingTrack() {
    stop_ = true;
    if (feeder_.joinable()) feeder_.join();
  }
  TrackEnd end() const {
    return [this]() -> std::optional<MediaTime> { return MediaTime::make(endMs_.load(), 1000); };
  }

 private:
  std::atomic<int64_t> endMs_;
  std::atomic<bool> stop_{false};
  std::thread feeder_;
};

}  // namespace

// A stop waits for the sound still on its way, but never for long: not for a
// track that stopped growing, and not past the limit.
TEST(RecorderWaits, TracksAreAwaitedUntilTheyReachTheEndWhileTheyGrow) {
  struct Case {
    const char* what;
    double first, step, last;  // the track's end: where it starts, how it grows, where it stops
    bool reaches;              // whether it is at or past the end (10.0) afterwards
    std::chrono::milliseconds atMost;
  };
  // Generous limits, so that a busy machine's scheduling cannot pass for a
  // stalled track: only that the wait ends, and roughly when, is checked.
  constexpr auto kLimit = 2000ms;
  constexpr auto kStall = 300ms;
  const Case cases[] = {
      {"already there", 10.2, 0, 0, true, kLimit},
      {"catching up", 9.9, 0.02, 11, true, kLimit},
      {"stalled short of the end", 9.5, 0.02, 9.6, false, kLimit},
      {"never started growing", 9.0, 0, 0, false, kLimit},
      {"too slow for the limit", 5.0, 0.001, 11, false, kLimit + 1000ms},
  };
  for (const Case& c : cases) {
    GrowingTrack track(c.first, c.step, c.last);
    const auto begun = std::chrono::steady_clock::now();
    waitForTracksToReach({track.end()}, MediaTime::make(10, 1), kLimit, kStall);
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_EQ(compare(*track.end()(), MediaTime::make(10, 1)) >= 0, c.reaches) << c.what;
    EXPECT_LT(took, c.atMost) << c.what;
  }
}

}  // namespace vorlet
