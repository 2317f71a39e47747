#include "platform/linux/pulse/PulseArrivalClock.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace vorlet {

int64_t PulseArrivalClock::SlidingMinimum::add(int64_t atNs, int64_t bound) {
  while (!bounds_.empty() && bounds_.back().anchorNs >= bound) bounds_.pop_back();
  bounds_.push_back({atNs, bound});
  while (bounds_.front().atNs < atNs - windowNs_) bounds_.pop_front();
  return bounds_.front().anchorNs;
}

void PulseArrivalClock::arrived(int64_t nowNs, int64_t framesThrough) {
  const int64_t bound = nowNs - framesToNs(framesThrough);
  const int64_t recentLowest = recent_.add(nowNs, bound);
  const int64_t lowest = longer_.add(nowNs, bound);
  if (!known_) {
    known_ = true;
    anchorNs_ = bound;
    lastNs_ = windowStartNs_ = nowNs;
    return;
  }
  int64_t elapsed = std::max<int64_t>(0, nowNs - lastNs_);
  lastNs_ = nowNs;
  if (elapsed > kPauseNs) {
    // Arrivals paused (our process or the server stalled): the backlog comes
    // in pieces, each later than the count says until the last. Only a whole
    // window watched from here on tells lost data, and the pause itself is
    // no time to drift in.
    windowStartNs_ = nowNs;
    elapsed = 0;
  }

  if (bound <= anchorNs_) {
    anchorNs_ = bound;
    windowStartNs_ = nowNs;
    return;
  }
  if (recentLowest - anchorNs_ > kLossNs && nowNs - windowStartNs_ >= kWindowNs) {
    // Every arrival of a whole window came that much later: data went missing.
    // The reports counted the frames that are now missing as well.
    for (int64_t& report : reports_) report += recentLowest - anchorNs_;
    heardNs_ += recentLowest - anchorNs_;
    anchorNs_ = recentLowest;
    longer_.clear();
    longer_.add(nowNs, bound);
    windowStartNs_ = nowNs;
    return;
  }
  anchorNs_ += std::clamp<int64_t>(lowest - anchorNs_, 0, elapsed * kSlewPerSecondNs / 1'000'000'000);
}

void PulseArrivalClock::reported(int64_t atNs, int64_t framesThrough, int64_t heardInNs) {
  if (!known_ || framesThrough <= 0) return;
  const int64_t firstHeard = atNs + heardInNs - framesToNs(framesThrough);
  if (firstHeard - anchorNs_ > kMaxLeadNs || anchorNs_ - firstHeard > kMaxLeadNs) return;
  if (heard_ && reports_.size() >= kReportsKept) {
    // The server's count says at once what it lost (a dropout): two reports
    // in a row that date the first frame later by about the same amount
    // move the stamps by that much in one step, which the track takes as
    // exactly that much silence; the median alone would take a second to
    // turn, and the arrivals half a second or, under jitter, only part.
    // While the first reports come in, the median is still settling, and
    // a step would only cut holes in the sound.
    const int64_t shift = firstHeard - heardNs_;
    if (shift > kReportStepNs && laterReport_ && std::abs(shift - *laterReport_) <= kReportAgreeNs) {
      const int64_t step = std::min(shift, *laterReport_);
      for (int64_t& report : reports_) report += step;
      heardNs_ += step;
      anchorNs_ += step;
      recent_.clear();
      longer_.clear();
      windowStartNs_ = lastNs_;
      laterReport_.reset();
    } else {
      laterReport_ = shift > kReportStepNs ? std::optional<int64_t>(shift) : std::nullopt;
    }
  }
  reports_.push_back(firstHeard);
  if (reports_.size() > kReportsKept) reports_.pop_front();
  std::vector<int64_t> sorted(reports_.begin(), reports_.end());
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2), sorted.end());
  heardNs_ = sorted[sorted.size() / 2];
  heard_ = true;
}

void PulseArrivalClock::restart() {
  known_ = false;
  heard_ = false;
  laterReport_.reset();
  reports_.clear();
  recent_.clear();
  longer_.clear();
}

}  // namespace vorlet
