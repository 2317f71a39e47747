// The audio track's placement against a source whose clock is off the
// capture clock, with jittery stamps, holes and overlaps, over an hour of
// simulated time. The resampler is simulated: each buffer's kept samples
// become (1 + correction) times as many track samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "platform/linux/ffmpeg/AudioClockFollower.hpp"

using namespace vorlet;

namespace {

constexpr double kRate = 48000;
constexpr double kBuffer = 960;  // 20 ms

struct DriftCase {
  const char* name;
  double ppm;            // the source's clock against the capture clock
  double jitterMs;       // stamps off by up to this, either way
  double minutes;        // simulated length
  double eventAtMinute;  // when the discontinuity happens (none: < 0)
  double eventMs;        // the stamps jump by this much (> 0: a hole)
};

struct Outcome {
  double maxOffsetMs = 0;        // worst |track position - capture time| of a buffer's first sample
  double settledOffsetMs = 0;    // the same, from the second minute on, away from the event
  double maxStepMs = 0;          // largest change of that offset from one buffer to the next, away from the event
  double maxCorrectionStep = 0;  // largest change of the rate from one buffer to the next
  double maxRateError = 0;       // the rate against the source's, from the second minute on
  double finalOffsetMs = 0;
  double silenceMs = 0;
  double skippedMs = 0;
  double offsetAfterEventMs = 0;  // offset of the first buffer placed after the event
};

Outcome simulate(const DriftCase& c) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> jitter(-c.jitterMs, c.jitterMs);
  AudioClockFollower follower(static_cast<int>(kRate));
  const int64_t buffers = static_cast<int64_t>(c.minutes * 60 * kRate / kBuffer);
  const int64_t eventBuffer = c.eventAtMinute < 0 ? -1 : static_cast<int64_t>(c.eventAtMinute * 60 * kRate / kBuffer);
  const double start = 0.3 * kRate;  // the first buffer comes 300 ms into the movie
  double position = 0;               // where the next kept sample goes in the track
  double shift = 0;                  // the event's jump of the capture times
  double previousOffset = 0, previousCorrection = 0;
  Outcome out;
  for (int64_t i = 0; i < buffers; i++) {
    if (i == eventBuffer) shift = c.eventMs / 1000 * kRate;
    const double content = static_cast<double>(i) * kBuffer;
    // When this buffer's first sample was really captured, in track samples.
    const double captured = start + shift + content * (1 + c.ppm * 1e-6);
    const double stamp = captured + jitter(random) / 1000 * kRate;
    double kept = kBuffer;
    double skip = 0;
    double correction = 0;
    if (i == 0) {
      follower.start(stamp, kBuffer);
      position = stamp;
    } else {
      const AudioClockFollower::Placement p = follower.place(stamp, kBuffer, std::llround(position));
      position += static_cast<double>(p.silence);
      skip = std::min<double>(static_cast<double>(p.skip), kBuffer);
      kept -= skip;
      correction = p.correction;
      out.silenceMs += static_cast<double>(p.silence) / kRate * 1000;
      out.skippedMs += skip / kRate * 1000;
      out.maxCorrectionStep = std::max(out.maxCorrectionStep, std::abs(correction - previousCorrection));
      if (i * kBuffer >= 60 * kRate) {
        out.maxRateError = std::max(out.maxRateError, std::abs(correction - c.ppm * 1e-6));
      }
      previousCorrection = correction;
    }
    if (kept > 0) {
      // The first kept sample against when it was captured.
      const double offset = (position - (captured + skip * (1 + c.ppm * 1e-6))) / kRate * 1000;
      const bool nearEvent = eventBuffer >= 0 && i >= eventBuffer && i < eventBuffer + 5;
      if (i == eventBuffer || (nearEvent && out.offsetAfterEventMs == 0)) out.offsetAfterEventMs = offset;
      out.maxOffsetMs = std::max(out.maxOffsetMs, std::abs(offset));
      if (i > 1 && !nearEvent) out.maxStepMs = std::max(out.maxStepMs, std::abs(offset - previousOffset));
      if (i * kBuffer >= 60 * kRate && !nearEvent) {
        out.settledOffsetMs = std::max(out.settledOffsetMs, std::abs(offset));
      }
      out.finalOffsetMs = offset;
      previousOffset = offset;
    }
    position += kept * (1 + correction);
  }
  return out;
}

class AudioClockFollowerDrift : public testing::TestWithParam<DriftCase> {};

TEST_P(AudioClockFollowerDrift, StaysInStepSmoothly) {
  const DriftCase& c = GetParam();
  const Outcome o = simulate(c);
  // In step for the whole run, and closely so once the rate is learnt.
  EXPECT_LE(o.maxOffsetMs, std::max(2.0 * c.jitterMs, 1.0) + 1.0);
  EXPECT_LE(o.settledOffsetMs, 1.5);
  EXPECT_LE(std::abs(o.finalOffsetMs), 1.0);
  // No steps between buffers and no wobble of the rate: a buffer moves by
  // well under a millisecond against the one before, and the rate stays
  // within a few hundred ppm of the source's (under half a cent), changing
  // by some ppm from one buffer to the next.
  EXPECT_LE(o.maxStepMs, 0.05);
  EXPECT_LE(o.maxRateError, 20e-6 + 50e-6 * c.jitterMs);
  EXPECT_LE(o.maxCorrectionStep, 2e-6 + 6e-6 * c.jitterMs);
  if (c.eventAtMinute < 0) {
    EXPECT_EQ(o.silenceMs, 0);
    EXPECT_EQ(o.skippedMs, 0);
  } else if (c.eventMs > 0) {
    // A hole: exactly as much silence, and in step right after it.
    EXPECT_NEAR(o.silenceMs, c.eventMs, 2 * c.jitterMs + 0.1);
    EXPECT_EQ(o.skippedMs, 0);
    EXPECT_LE(std::abs(o.offsetAfterEventMs), c.jitterMs + 0.5);
  } else {
    // An overlap: exactly that much left out.
    EXPECT_NEAR(o.skippedMs, -c.eventMs, 2 * c.jitterMs + 0.1);
    EXPECT_EQ(o.silenceMs, 0);
    EXPECT_LE(std::abs(o.offsetAfterEventMs), c.jitterMs + 0.5);
  }
  std::printf("%s: max %.2f ms, settled %.2f ms, final %.3f ms, step %.3f ms, rate step %.1f ppm, rate off %.1f ppm\n",
              c.name, o.maxOffsetMs, o.settledOffsetMs, o.finalOffsetMs, o.maxStepMs, o.maxCorrectionStep * 1e6,
              o.maxRateError * 1e6);
}

INSTANTIATE_TEST_SUITE_P(
    AudioClockFollower, AudioClockFollowerDrift,
    testing::Values(DriftCase{"Steady", 0, 0, 60, -1, 0},
                    DriftCase{"Fast300ppmJitter3msHour", 300, 3, 60, -1, 0},
                    DriftCase{"Slow300ppmJitter3msHour", -300, 3, 60, -1, 0},
                    DriftCase{"Fast100ppmJitter5ms", 100, 5, 20, -1, 0},
                    DriftCase{"HoleOf5sAfterAStall", 300, 3, 20, 10, 5000},
                    DriftCase{"HoleOf20ms", -300, 1, 20, 10, 20},
                    DriftCase{"OverlapOf80ms", 300, 3, 20, 10, -80}),
    [](const testing::TestParamInfo<DriftCase>& info) { return std::string(info.param.name); });

TEST(AudioClockFollower, OverlapLongerThanABufferDropsWholeBuffers) {
  AudioClockFollower follower(48000);
  follower.start(0, 960);
  int64_t position = 960;
  // Stamps go back 50 ms (2.5 buffers): the track already holds that sound.
  int64_t skipped = 0;
  for (int i = 1; i < 6; i++) {
    const auto p = follower.place(i * 960.0 - 2400, 960, position);
    EXPECT_EQ(p.silence, 0);
    const int64_t skip = std::min<int64_t>(p.skip, 960);
    skipped += skip;
    position += 960 - skip;
  }
  EXPECT_EQ(skipped, 2400);
  EXPECT_EQ(position, 6 * 960 - 2400);
}

TEST(AudioClockFollower, FirstPlaceWithoutStartStartsTheModel) {
  AudioClockFollower follower(48000);
  const auto p = follower.place(100, 960, 0);
  EXPECT_TRUE(follower.started());
  EXPECT_EQ(p.silence, 0);
  EXPECT_EQ(p.skip, 0);
  EXPECT_EQ(p.correction, 0);
}

}  // namespace
