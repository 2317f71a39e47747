#pragma once
#include <cstdint>
#include <deque>

namespace vorlet {

// Times a record stream's samples from when they arrive. A sample cannot have
// been captured after the moment it reached us, so each arrival bounds the
// time of the stream's first sample from above: arrival time minus the
// duration of everything received so far. The anchor follows the lowest of
// these bounds, which scheduling delays cannot push later; it moves earlier
// at once, later only slowly (clock drift) or, when every arrival over a
// while says the count fell behind (data the server dropped, a source that
// stalled), in one step, so that the gap becomes silence in the track.
class PulseArrivalClock {
 public:
  explicit PulseArrivalClock(int sampleRate) : sampleRate_(sampleRate) {}

  // Data up to frame `framesThrough` (counted from the stream's first frame)
  // had arrived at `nowNs`.
  void arrived(int64_t nowNs, int64_t framesThrough);
  // The server reported lost data: the next arrivals set the anchor afresh.
  void restart();
  bool known() const { return known_; }
  // The time of frame `frame`, on the arrival clock.
  int64_t timeOf(int64_t frame) const { return anchorNs_ + framesToNs(frame); }

  // Arrivals are watched over this long before the count is taken to have
  // fallen behind.
  static constexpr int64_t kWindowNs = 500'000'000;
  // The anchor drifts later only toward the lowest bound over this long, so
  // that a lucky early arrival is not forgotten at once, while a burst that
  // came early (a sink handing over what it rendered ahead) is.
  static constexpr int64_t kDriftWindowNs = 1'000'000'000;
  // Falling behind by more than this over a whole window is lost data.
  static constexpr int64_t kLossNs = 25'000'000;
  // How fast the anchor may move later otherwise: 10 ms a second, far below
  // what the ear notices and far above any clock drift.
  static constexpr int64_t kSlewPerSecondNs = 10'000'000;

 private:
  // The lowest bound of the arrivals within a trailing window.
  class SlidingMinimum {
   public:
    explicit SlidingMinimum(int64_t windowNs) : windowNs_(windowNs) {}
    int64_t add(int64_t atNs, int64_t bound);
    void clear() { bounds_.clear(); }

   private:
    struct Bound {
      int64_t atNs;
      int64_t anchorNs;
    };
    const int64_t windowNs_;
    std::deque<Bound> bounds_;  // increasing; a bound hides every older, higher one
  };
  // In two parts, so that days of frames do not overflow.
  int64_t framesToNs(int64_t frames) const {
    return frames / sampleRate_ * 1'000'000'000 + frames % sampleRate_ * 1'000'000'000 / sampleRate_;
  }

  const int sampleRate_;
  bool known_ = false;
  int64_t anchorNs_ = 0;
  int64_t lastNs_ = 0;
  int64_t windowStartNs_ = 0;  // when the current run of watched arrivals began
  SlidingMinimum recent_{kWindowNs};
  SlidingMinimum longer_{kDriftWindowNs};
};

}  // namespace vorlet
