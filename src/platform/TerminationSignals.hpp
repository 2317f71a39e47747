#pragma once
#include <atomic>
#include <chrono>
#include <memory>

#include "platform/StopOrder.hpp"

namespace vorlet {

// What SIGTERM, SIGINT and SIGHUP do to the process. Outside a recording the
// first one ends the process at once with exit code 0. While a recording
// runs it gives the stop order instead: the channel's reads end as at the end
// of input, so the recording stops (or is cancelled before "start") and
// finishes its files, and the process ends after it as usual. A second
// signal, or a recording still running kStopLimit after the order, ends the
// process at once with 128 + the signal's number. SIGPIPE is ignored, so a
// closed standard output fails the write instead of killing the process.
class TerminationSignals {
 public:
  static constexpr std::chrono::seconds kStopLimit{10};

  // Blocks the three signals in the calling thread, and so in every thread
  // started after it, and takes them from a descriptor on a thread of its
  // own. Call first in main, before any other thread exists. Gives nothing
  // (the signals keep their default action) when the system refuses.
  static std::shared_ptr<TerminationSignals> install();

  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;
  ~TerminationSignals();

  // A recording, from its first step to its last: while one lives a signal
  // is an order to stop. Does nothing without signals.
  class Recording {
   public:
    explicit Recording(TerminationSignals* signals);
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

   private:
    TerminationSignals* const signals_;
  };

  std::shared_ptr<const StopOrder> stopOrder() const { return stopOrder_; }

 private:
  TerminationSignals(int signalFd, std::shared_ptr<StopOrder> stopOrder);
  void watch();

  const int signalFd_;
  const std::shared_ptr<StopOrder> stopOrder_;
  std::atomic<int> recordings_{0};  // Recording objects alive
};

// The stop order of the process's signals, or none without them.
inline std::shared_ptr<const StopOrder> stopOrderOf(const std::shared_ptr<TerminationSignals>& signals) {
  return signals ? signals->stopOrder() : nullptr;
}

}  // namespace vorlet
