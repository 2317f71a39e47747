#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>

#include "platform/linux/pulse/PulseArrivalClock.hpp"

namespace vorlet {

namespace {

constexpr int kRate = 48000;
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kFragment = kRate / 100;  // 10 ms of frames per arrival

// A source whose frame 0 was captured at `originNs`, delivering 10 ms
// fragments; each arrives `delayNs(i)` after its last sample was captured.
// `lostAt`: from that fragment on, `lostFrames` frames never arrive.
// `ppm`: how much faster the source's clock runs than ours.
struct Source {
  int64_t originNs = 5'000 * kMs;
  int64_t lostAt = -1;
  int64_t lostFrames = 0;
  double ppm = 0;

  // Capture time of frame f (counted as the source counts).
  int64_t captureNs(int64_t f) const {
    return originNs + static_cast<int64_t>(double(f) * 1e9 / kRate / (1 + ppm * 1e-6));
  }
};

}  // namespace

// Delivery delays that jitter, with scheduling stalls of a loaded machine,
// never make a stamp later than its arrival bound, and the stamps settle near
// the true capture times without the steps that would show as gaps.
TEST(PulseArrivalClock, JitterNeverShowsAsGapsAndStampsStayEarlierThanArrival) {
  struct Case {
    const char* what;
    int64_t minDelayNs;
    int64_t jitterNs;
    int stallEvery;  // one read in so many is 150 ms late (0: never)
  };
  const Case cases[] = {
      {"quiet", 1 * kMs, 2 * kMs, 0},
      {"jittery", 2 * kMs, 30 * kMs, 0},
      {"loaded", 1 * kMs, 20 * kMs, 37},
  };
  for (const Case& c : cases) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int64_t> jitter(0, c.jitterNs);
    Source source;
    PulseArrivalClock clock(kRate);
    int64_t previous = 0;
    int64_t lastArrival = 0;
    for (int i = 1; i <= 3000; ++i) {  // 30 s
      const int64_t frames = i * kFragment;
      int64_t delay = c.minDelayNs + jitter(random);
      if (c.stallEvery && i % c.stallEvery == 0) delay += 150 * kMs;
      // Reads come in order: what waited behind a stalled read is late too.
      const int64_t arrival = std::max(lastArrival, source.captureNs(frames) + delay);
      lastArrival = arrival;
      clock.arrived(arrival, frames);
      const int64_t stamp = clock.timeOf(frames - kFragment);
      EXPECT_LE(stamp + 10 * kMs, arrival) << c.what << " read " << i;
      if (i > 100) {  // after the first second
        EXPECT_NEAR(stamp, source.captureNs(frames - kFragment), c.minDelayNs + 4 * kMs) << c.what << " read " << i;
        // Steps of a few milliseconds are far below what a track fills as a gap.
        EXPECT_NEAR(stamp - previous, 10 * kMs, 5 * kMs) << c.what << " read " << i;
      }
      previous = stamp;
    }
  }
}

// Frames that never arrived (the server dropped them, the source stalled)
// move the anchor by what was lost, so the gap is kept as time in the track;
// a clock that runs apart from ours is followed.
TEST(PulseArrivalClock, FollowsLostDataAndClockDrift) {
  struct Case {
    const char* what;
    Source source;
    int64_t toleranceNs;
  };
  const Case cases[] = {
      {"120 ms lost", {5'000 * kMs, 500, 120 * kRate / 1000, 0}, 3 * kMs},
      {"source 300 ppm slow", {5'000 * kMs, -1, 0, -300}, 4 * kMs},
      {"source 300 ppm fast", {5'000 * kMs, -1, 0, 300}, 4 * kMs},
  };
  for (const Case& c : cases) {
    PulseArrivalClock clock(kRate);
    for (int i = 1; i <= 3000; ++i) {
      const int64_t sourceFrames = i * kFragment;
      const bool lost = c.source.lostAt >= 0 && i >= c.source.lostAt;
      const int64_t counted = sourceFrames - (lost ? c.source.lostFrames : 0);
      clock.arrived(c.source.captureNs(sourceFrames) + 2 * kMs, counted);
      if (i > 100 && (c.source.lostAt < 0 || i < c.source.lostAt || i > c.source.lostAt + 100)) {
        const int64_t truth = c.source.captureNs(sourceFrames - kFragment);
        EXPECT_NEAR(clock.timeOf(counted - kFragment), truth, c.toleranceNs) << c.what << " read " << i;
      }
    }
  }
}

// Our process (or the server) stalls for seconds; the backlog then comes in
// pieces, each later than the count says until the last. Nothing was lost:
// the stamps stay where they were, with no step and no drift over the pause.
TEST(PulseArrivalClock, APauseWithItsBacklogDeliveredInPiecesMovesNothing) {
  PulseArrivalClock clock(kRate);
  Source source;
  int64_t frames = 0;
  for (int i = 1; i <= 400; ++i) {
    frames = i * kFragment;
    clock.arrived(source.captureNs(frames) + 2 * kMs, frames);
  }
  const int64_t before = clock.timeOf(0);
  // 5 s later the 5 s backlog comes in 50 pieces of 100 ms, 2 ms apart.
  const int64_t resumedNs = source.captureNs(frames) + 5'000 * kMs;
  for (int piece = 1; piece <= 50; ++piece) {
    clock.arrived(resumedNs + piece * 2 * kMs, frames + piece * 10 * kFragment);
  }
  frames += 500 * kFragment;
  EXPECT_NEAR(clock.timeOf(0), before, 1 * kMs);
  // And it goes on in step.
  for (int i = 1; i <= 200; ++i) {
    frames += kFragment;
    clock.arrived(source.captureNs(frames) + 2 * kMs, frames);
  }
  EXPECT_NEAR(clock.timeOf(frames - kFragment), source.captureNs(frames - kFragment), 3 * kMs);
}

// A monitor gets what its sink renders, a block of `L` at a time, as the
// block begins to play: the arrivals alone say the sound is heard up to `L`
// before it is. The server's reports (what it captured for the stream, how
// far ahead the sink is) move the stamps to when frames are heard, from the
// first reports on, also while the arrivals have not settled yet; a reply
// that was held up, or one taken before the sound flowed, does not.
TEST(PulseArrivalClock, ReportsMoveStampsToWhenTheSoundIsHeard) {
  struct Case {
    const char* what;
    int64_t sinkAheadNs;  // the sink's block; 0: a source that is no monitor
    int heldUpEvery;      // one reply in so many comes 40 ms late (0: never)
    bool staleFirst;      // the first report says the sink is 1.5 s ahead
    int64_t lateAtFirstNs;  // the first half second arrives this much later
  };
  const Case cases[] = {
      {"monitor of a sink 10 ms ahead", 10 * kMs, 0, false, 0},
      {"monitor of a sink 40 ms ahead", 40 * kMs, 0, false, 0},
      {"replies held up now and then", 10 * kMs, 4, false, 0},
      {"a report from before the sound flowed", 10 * kMs, 0, true, 0},
      {"arrivals late at first", 10 * kMs, 0, false, 8 * kMs},
      {"microphone", 0, 0, false, 0},
  };
  for (const Case& c : cases) {
    const int64_t origin = 5'000 * kMs;  // frame 0 is heard then
    const int64_t block = c.sinkAheadNs ? c.sinkAheadNs : 10 * kMs;
    const int64_t blockFrames = block * kRate / 1'000'000'000;
    const int64_t deliveryNs = 1 * kMs;
    PulseArrivalClock clock(kRate);
    int reports = 0;
    for (int64_t k = 0; k < 1000; ++k) {
      // Block k is heard from origin + k * block; a monitor has it as that
      // begins, any other source once it was captured.
      const int64_t heardFrom = origin + k * block;
      const int64_t through = (k + 1) * blockFrames;
      const int64_t capturedAt = c.sinkAheadNs ? heardFrom : heardFrom + block;
      const int64_t late = k * block < 500 * kMs ? c.lateAtFirstNs : 0;
      clock.arrived(capturedAt + deliveryNs + late, through);
      if (k % (200 * kMs / block) == 0) {
        // A report halfway through the block, as the server takes it: the
        // last frame captured is heard at the block's end.
        const int64_t at = capturedAt + block / 2;
        int64_t heardIn = heardFrom + block - at;
        if (c.staleFirst && reports == 0) heardIn = 1'500 * kMs;
        const bool heldUp = c.heldUpEvery && reports % c.heldUpEvery == 1;
        clock.reported(at + (heldUp ? 40 * kMs : 0), through, heardIn);
        ++reports;
      }
      // Two reports decide, unless some answers are held up.
      if (c.heldUpEvery ? k * block > 1'000 * kMs : reports >= 2) {
        EXPECT_NEAR(clock.timeOf(k * blockFrames), heardFrom, 1 * kMs) << c.what << " block " << k;
      }
    }
  }
}

// After a reported overflow the next arrival alone sets the anchor.
TEST(PulseArrivalClock, RestartTakesTheNextArrival) {
  PulseArrivalClock clock(kRate);
  clock.arrived(1'000 * kMs, kFragment);
  EXPECT_EQ(clock.timeOf(0), 990 * kMs);
  clock.restart();
  EXPECT_FALSE(clock.known());
  clock.arrived(2'000 * kMs, 2 * kFragment);
  EXPECT_EQ(clock.timeOf(0), 1'980 * kMs);
}

// A dropout on the sound side: the server loses some tens of milliseconds
// of a monitor's sound (the count falls behind the clock by that much). The
// stamps take the loss in full, once, and are back in step within half a second;
// before and after it they stay where the sound is heard.
TEST(PulseArrivalClock, ADropoutIsTakenInFullWithinASecond) {
  for (const int64_t lostNs : {30 * kMs, 56 * kMs, 120 * kMs}) {
    const int64_t origin = 5'000 * kMs;
    const int64_t block = 10 * kMs;
    const int64_t blockFrames = block * kRate / 1'000'000'000;
    const int64_t lostFrames = lostNs * kRate / 1'000'000'000;
    const int64_t dropoutAt = 600;  // blocks: 6 s in
    PulseArrivalClock clock(kRate);
    std::mt19937 random(7);
    std::uniform_int_distribution<int64_t> jitter(0, 6 * kMs);
    for (int64_t k = 0; k < 1200; ++k) {
      const int64_t heardFrom = origin + k * block;
      const int64_t lost = k >= dropoutAt ? lostFrames : 0;
      const int64_t through = (k + 1) * blockFrames - lost;
      // Delivery jitters; one reply in four is held up by 20 ms.
      clock.arrived(heardFrom + 1 * kMs + jitter(random), through);
      if (k % 20 == 0) clock.reported(heardFrom + block / 2 + (k % 80 == 20 ? 20 * kMs : 0), through, block / 2);
      if (k > 50 && (k < dropoutAt || k >= dropoutAt + 50)) {
        EXPECT_NEAR(clock.timeOf(k * blockFrames - lost), heardFrom, 3 * kMs)
            << lostNs / kMs << " ms lost, block " << k;
      }
    }
  }
}

}  // namespace vorlet
