#include "platform/TerminationSignals.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "io/StderrLine.hpp"
#include "platform/Application.hpp"
#include "platform/Tasks.hpp"

namespace vorlet {

namespace {

// Requests to end the process: a second one during a stop ends it at once.
constexpr int kEndRequests[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
// The others whose default would end the process. SIGSEGV, SIGBUS, SIGFPE,
// SIGILL and SIGABRT are left out: a real fault must end the process as
// it would, not wait for a thread that cannot help.
constexpr int kOtherStops[] = {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO,
                               SIGXCPU, SIGPWR,  SIGSTKFLT, SIGTRAP, SIGSYS};

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kEndRequests) sigaddset(&set, signal);
  for (int signal : kOtherStops) sigaddset(&set, signal);
  // SIGRTMIN leaves out the ones the C library keeps for its threads.
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&set, signal);
  return set;
}

bool isEndRequest(int signal) {
  return std::find(std::begin(kEndRequests), std::end(kEndRequests), signal) != std::end(kEndRequests);
}

std::string signalName(int signal) {
  if (signal >= SIGRTMIN && signal <= SIGRTMAX) return "SIGRTMIN+" + std::to_string(signal - SIGRTMIN);
  const char* abbreviation = sigabbrev_np(signal);
  return abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

// Ends the process without flushing standard output: a writer blocked on a
// full pipe would hold its lock, and this exit must not wait.
[[noreturn]] void endNow(int signal) { _exit(128 + signal); }

}  // namespace

std::shared_ptr<TerminationSignals> TerminationSignals::install() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  const sigset_t set = stopSet();
  const int fd = signalfd(-1, &set, SFD_CLOEXEC);
  if (fd < 0) {
    writeStderrLine(std::string("Cannot watch for termination signals: ") + std::strerror(errno));
    return nullptr;
  }
  std::shared_ptr<TerminationSignals> signals;
  try {
    signals.reset(new TerminationSignals(fd, std::make_shared<StopOrder>()));
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // The watcher keeps the object alive; the process ends by _exit.
    std::thread([signals] {
      nameCurrentThread("signal-watch");
      signals->watch();
    }).detach();
  } catch (const std::exception& e) {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    writeStderrLine(std::string("Cannot watch for termination signals: ") + e.what());
    if (!signals) close(fd);
    return nullptr;
  }
  return signals;
}

TerminationSignals::TerminationSignals(int signalFd, std::shared_ptr<StopOrder> stopOrder)
    : signalFd_(signalFd), stopOrder_(std::move(stopOrder)) {}

TerminationSignals::~TerminationSignals() { close(signalFd_); }

void TerminationSignals::watch() {
  int firstSignal = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  for (;;) {
    int timeoutMs = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      timeoutMs = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
    }
    pollfd ready{signalFd_, POLLIN, 0};
    const int n = poll(&ready, 1, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      writeStderrLine(std::string("Cannot watch for termination signals: ") + std::strerror(errno));
      return;
    }
    if (n == 0) {
      writeStderrLine("The recording did not end within " + std::to_string(kStopLimit.count()) +
                      " seconds of the signal; exiting");
      endNow(firstSignal);
    }
    signalfd_siginfo info;
    if (read(signalFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    const int signal = static_cast<int>(info.ssi_signo);
    if (firstSignal != 0) {
      if (isEndRequest(signal)) endNow(signal);
      continue;
    }
    firstSignal = signal;
    if (recordings_.load() == 0) Application::terminate(0);
    writeStderrLine("Received " + signalName(signal) + ": stopping the recording");
    stopOrder_->give();
    deadline = std::chrono::steady_clock::now() + kStopLimit;
  }
}

TerminationSignals::Recording::Recording(TerminationSignals* signals) : signals_(signals) {
  if (signals_) signals_->recordings_.fetch_add(1);
}

TerminationSignals::Recording::~Recording() {
  if (signals_) signals_->recordings_.fetch_sub(1);
}

}  // namespace vorlet
