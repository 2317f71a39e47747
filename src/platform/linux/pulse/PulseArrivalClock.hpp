#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace vorlet {

// Times a record stream's samples from when they arrive. A sample cannot have
// been captured after the moment it reached us, so each arrival bounds the
// time of the stream's first sample from above: arrival time minus the
// duration of everything received so far. The anchor follows the lowest of
// these bounds, which scheduling delays cannot push later; it moves earlier
// at once, later only slowly (clock drift) or, when every arrival over a
// while says the count fell behind (data the server dropped, a source that
// stalled), in one step, so that the gap becomes silence in the track.
//
// Arrivals time a sample by when it reached the source. A monitor gets what
// its sink renders, which the sink plays only its latency later. The
// server's reports (how much it has captured for the stream and when that is
// heard) give the heard time of the stream's first frame directly; once
// there are any, stamps follow them, and the arrivals only vet them, carry
// lost data over to them and stand in until the first report.
class PulseArrivalClock {
 public:
  explicit PulseArrivalClock(int sampleRate) : sampleRate_(sampleRate) {}

  // Data up to frame `framesThrough` (counted from the stream's first frame)
  // had arrived at `nowNs`.
  void arrived(int64_t nowNs, int64_t framesThrough);
  // The server's account, taken at about `atNs`: frame `framesThrough` is
  // heard `heardInNs` after `atNs` (earlier than `atNs` when negative).
  void reported(int64_t atNs, int64_t framesThrough, int64_t heardInNs);
  // The server reported lost data: the next arrivals set the anchor afresh.
  void restart();
  bool known() const { return known_; }
  // When frame `frame` is heard.
  int64_t timeOf(int64_t frame) const { return (heard_ ? heardNs_ : anchorNs_) + framesToNs(frame); }

  // Arrivals are watched over this long before the count is taken to have
  // fallen behind.
  static constexpr int64_t kWindowNs = 500'000'000;
  // The anchor drifts later only toward the lowest bound over this long, so
  // that a lucky early arrival is not forgotten at once, while a burst that
  // came early (a sink handing over what it rendered ahead) is.
  static constexpr int64_t kDriftWindowNs = 1'000'000'000;
  // A longer time without arrivals is a pause, not a run of late arrivals.
  static constexpr int64_t kPauseNs = 100'000'000;
  // Falling behind by more than this over a whole window is lost data.
  static constexpr int64_t kLossNs = 25'000'000;
  // How fast the anchor may move later otherwise: 10 ms a second, far below
  // what the ear notices and far above any clock drift.
  static constexpr int64_t kSlewPerSecondNs = 10'000'000;
  // Stamps follow the median of this many reports, so that one whose answer
  // was held up does not move them.
  static constexpr size_t kReportsKept = 9;
  // A report further off the arrivals than this (a sink that rendered ahead
  // before the stream's data flowed) says nothing.
  static constexpr int64_t kMaxLeadNs = 250'000'000;
  // Two reports in a row later than the stamps by more than this, and
  // within kReportAgreeNs of each other, are data the server lost.
  static constexpr int64_t kReportStepNs = 10'000'000;
  static constexpr int64_t kReportAgreeNs = 5'000'000;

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
  bool heard_ = false;           // stamps follow the reports
  int64_t heardNs_ = 0;          // when the first frame is heard, by the reports
  std::deque<int64_t> reports_;  // the same by each of the latest reports
  std::optional<int64_t> laterReport_;  // how much later the last report was, when beyond kReportStepNs
  SlidingMinimum recent_{kWindowNs};
  SlidingMinimum longer_{kDriftWindowNs};
};

}  // namespace vorlet
