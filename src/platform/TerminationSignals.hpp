#pragma once
#include <atomic>
#include <chrono>
#include <memory>

#include "platform/StopOrder.hpp"

namespace vorlet {

// What the signals whose default would end the process do to it: SIGTERM,
// SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
// SIGIO, SIGXCPU, SIGPWR, SIGSTKFLT, SIGTRAP, SIGSYS and the real-time
// signals. Outside a recording the first one ends the process at once with
// exit code 0. While a recording runs it gives the stop order instead (one
// standard-error line names the signal): the channel's reads end as at the
// end of input, so the recording stops (or is cancelled before "start") and
// finishes its files, and the process ends after it as usual. A second
// request to end (SIGTERM, SIGINT, SIGHUP or SIGQUIT), or a recording still
// running kStopLimit after the order, ends the process at once with 128 +
// the signal's number; other signals meanwhile change nothing.
//
// Faults stay faults: SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT keep their
// default. A SIGTRAP or SIGSYS that an instruction or a seccomp filter
// raises is forced on the thread by the kernel, which unblocks it and
// restores the default, so blocking those two only catches the ones sent.
// SIGPIPE is ignored, so a closed standard output fails the write instead
// of killing the process; SIGXFSZ is ignored, so a write past the file-size
// limit fails with EFBIG and is handled as any failed write (a full disk).
class TerminationSignals {
 public:
  static constexpr std::chrono::seconds kStopLimit{10};

  // Blocks those signals in the calling thread, and so in every thread
  // started after it, and takes them from a descriptor on a thread of its
  // own. Call first in main, before any other thread exists: a thread
  // started before would take them with their default action. Gives
  // nothing (the signals keep their default action) when the system
  // refuses.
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
