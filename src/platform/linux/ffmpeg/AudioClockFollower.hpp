#pragma once
#include <cstdint>

namespace vorlet {

// Keeps an audio track in step with the capture clock. A sound device's
// clock runs some ppm off the system clock, so placing buffers by their
// sample count lets the sound drift against the picture; placing each one
// at its own presentation time would turn the stamps' jitter into clicks.
//
// The follower models the source's clock: when the buffer holding a given
// stretch of sound was captured, and how fast the source runs against the
// capture clock. The model follows the stamps through a slow second-order
// loop, so jitter of a few milliseconds is averaged out while the rate is
// tracked continuously. The track is then steered onto the model by a small
// change of the resampling rate, never by steps. Only a stamp far off the
// model is a real discontinuity: a hole (the source stalled, buffers were
// lost), filled with exactly that much silence, or an overlap with what the
// track already holds, left out; the track is back in step at once.
//
// All positions and lengths are in track samples; the caller converts.
class AudioClockFollower {
 public:
  // What to do with one buffer before its samples go to the track.
  struct Placement {
    int64_t silence = 0;  // track samples of silence before the buffer
    int64_t skip = 0;     // track samples at the buffer's start to leave out
    // The resampling rate from now on, relative to the nominal one: the
    // track gets (1 + correction) samples for each nominal one.
    double correction = 0;
  };

  explicit AudioClockFollower(int trackRate) : trackRate_(trackRate) {}

  // The first buffer: it is placed at its stamp `at` by the caller, and
  // holds `length` samples at the nominal rate.
  void start(double at, double length);
  bool started() const { return started_; }
  // A later buffer stamped `at`, holding `length` nominal samples, whose
  // first sample would go to track position `position` as things stand.
  Placement place(double at, double length, int64_t position);

  // The model's rate: capture-clock time per nominal sample time.
  double rate() const { return rate_; }

  // A stamp further than this off the model (in seconds) is a hole or an
  // overlap; below it, the difference is jitter or slow drift.
  static constexpr double kStepSeconds = 0.015;
  // The loop's natural frequency (rad/s) and damping: critically damped,
  // settling within some 25 s. Jitter of a few ms moves the model by
  // fractions of a millisecond and the rate by some 100 ppm (a fraction of
  // a cent); a source 300 ppm off is followed within a millisecond.
  static constexpr double kLoopFrequency = 0.2;
  static constexpr double kDamping = 1.0;
  // The track closes the distance to the model over about this long.
  static constexpr double kCatchUpSeconds = 5.0;
  // Bounds of the rate change (0.5%: 9 cents, far beyond any sound card's
  // error); a source further off meets the step tolerance and is stepped.
  static constexpr double kMaxCorrection = 0.005;

 private:
  bool started_ = false;
  bool overlapLeft_ = false;  // the last buffer could not hold all of an overlap
  // The model: content position `anchorContent_` (samples of the source
  // since its first buffer, at the nominal rate) was captured at track
  // position `anchorTime_`; later content follows at `rate_`.
  double anchorContent_ = 0;
  double anchorTime_ = 0;
  double rate_ = 1;
  double content_ = 0;  // the source's samples before the next buffer
  const double trackRate_;
};

}  // namespace vorlet
