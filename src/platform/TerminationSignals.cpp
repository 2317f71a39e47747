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
#include "base/Tasks.hpp"

namespace vorlet {

namespace {

struct StopSignal {
  int number;
  const char* name;
  // A request to end the process: a second one during a stop ends it at
  // once.
  bool endRequest;
};

// Besides the real-time signals. SIGSEGV, SIGBUS, SIGFPE, SIGILL and
// SIGABRT are left out: a real fault must end the process as it would, not
// wait for a thread that cannot help.
constexpr StopSignal kStopSignals[] = {
    {SIGTERM, "SIGTERM", true},     {SIGINT, "SIGINT", true},       {SIGHUP, "SIGHUP", true},
    {SIGQUIT, "SIGQUIT", true},     {SIGUSR1, "SIGUSR1", false},    {SIGUSR2, "SIGUSR2", false},
    {SIGALRM, "SIGALRM", false},    {SIGVTALRM, "SIGVTALRM", false}, {SIGPROF, "SIGPROF", false},
    {SIGIO, "SIGIO", false},        {SIGXCPU, "SIGXCPU", false},    {SIGPWR, "SIGPWR", false},
    {SIGSTKFLT, "SIGSTKFLT", false}, {SIGTRAP, "SIGTRAP", false},   {SIGSYS, "SIGSYS", false},
};

const StopSignal* findStopSignal(int number) {
  for (const StopSignal& signal : kStopSignals) {
    if (signal.number == number) return &signal;
  }
  return nullptr;
}

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const StopSignal& signal : kStopSignals) sigaddset(&set, signal.number);
  // SIGRTMIN leaves out the ones the C library keeps for its threads.
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&set, signal);
  return set;
}

bool isEndRequest(int number) {
  const StopSignal* signal = findStopSignal(number);
  return signal && signal->endRequest;
}

std::string signalName(int number) {
  if (const StopSignal* signal = findStopSignal(number)) return signal->name;
  if (number >= SIGRTMIN && number <= SIGRTMAX) return "SIGRTMIN+" + std::to_string(number - SIGRTMIN);
  return "signal " + std::to_string(number);
}

// Ends the process without waiting for the lines still queued for standard
// output: this exit must not wait for a parent that does not read.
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
    stopOrder_->give();
    deadline = std::chrono::steady_clock::now() + kStopLimit;
    // After the order: a standard error nobody reads must not hold it back.
    writeStderrLine("Received " + signalName(signal) + ": stopping the recording");
  }
}

TerminationSignals::Recording::Recording(TerminationSignals* signals) : signals_(signals) {
  if (signals_) signals_->recordings_.fetch_add(1);
}

TerminationSignals::Recording::~Recording() {
  if (signals_) signals_->recordings_.fetch_sub(1);
}

}  // namespace vorlet
