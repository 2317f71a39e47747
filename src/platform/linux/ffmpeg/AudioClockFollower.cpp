#include "platform/linux/ffmpeg/AudioClockFollower.hpp"

#include <algorithm>
#include <cmath>

namespace vorlet {

void AudioClockFollower::start(double at, double length) {
  started_ = true;
  anchorContent_ = 0;
  anchorTime_ = at;
  rate_ = 1;
  content_ = length;
}

AudioClockFollower::Placement AudioClockFollower::place(double at, double length, int64_t position) {
  Placement placement;
  if (!started_) {
    start(at, length);
    return placement;
  }
  const double elapsed = content_ - anchorContent_;
  const double predicted = anchorTime_ + elapsed * rate_;
  const double residual = at - predicted;
  const double step = kStepSeconds * trackRate_;
  const bool discontinuity = std::abs(residual) > step;
  if (discontinuity) {
    // The source lost or repeated sound: the model starts again from this
    // buffer, and keeps the rate it has learnt.
    anchorTime_ = at;
  } else {
    // Gains of a continuous loop, scaled by the time the buffer before this
    // one covered (bounded, so a long buffer cannot make the loop overshoot).
    const double dt = std::min(elapsed / trackRate_, 0.25);
    const double phaseGain = std::min(1.0, 2 * kDamping * kLoopFrequency * dt);
    anchorTime_ = predicted + phaseGain * residual;
    rate_ += kLoopFrequency * kLoopFrequency * dt * residual / trackRate_;
    rate_ = std::clamp(rate_, 1 - kMaxCorrection, 1 + kMaxCorrection);
  }
  anchorContent_ = content_;
  content_ += length;

  double error = anchorTime_ - static_cast<double>(position);
  // An overlap longer than this buffer is left out over the next ones too.
  if (discontinuity || overlapLeft_ || std::abs(error) > step) {
    const int64_t samples = std::llround(error);
    if (samples > 0) placement.silence = samples;
    if (samples < 0) placement.skip = -samples;
    error -= static_cast<double>(samples);
  }
  overlapLeft_ = static_cast<double>(placement.skip) > length;
  placement.correction =
      std::clamp(rate_ - 1 + error / (kCatchUpSeconds * trackRate_), -kMaxCorrection, kMaxCorrection);
  return placement;
}

}  // namespace vorlet
