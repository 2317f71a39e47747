#include "commands/IdleWatchdog.hpp"

#include <time.h>

#include "io/StderrLine.hpp"
#include "base/Tasks.hpp"

namespace vorlet {

namespace {

class SystemIdleClock : public IdleClock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  bool waitTick() override {
    timespec interval{60, 0};
    // A wait cut short by a signal is not resumed: the check simply comes early.
    clock_nanosleep(CLOCK_MONOTONIC, 0, &interval, nullptr);
    return true;
  }
};

}  // namespace

std::shared_ptr<IdleClock> IdleClock::system() { return std::make_shared<SystemIdleClock>(); }

IdleWatchdog::IdleWatchdog(std::shared_ptr<IdleClock> clock, std::function<void(int)> endProcess)
    : state_(std::make_shared<State>()) {
  state_->clock = std::move(clock);
  state_->endProcess = std::move(endProcess);
  noteActivity();
}

// The clock is read before the lock is taken: a test clock may run a check
// from inside now().
void IdleWatchdog::noteActivity() {
  const auto now = state_->clock->now();
  MutexLock lock(state_->mutex);
  state_->lastActivity = now;
}

void IdleWatchdog::recordingStarted() {
  MutexLock lock(state_->mutex);
  state_->isRecording = true;
}

void IdleWatchdog::recordingEnded() {
  const auto now = state_->clock->now();
  MutexLock lock(state_->mutex);
  state_->lastActivity = now;
  state_->isRecording = false;
}

bool IdleWatchdog::isRecording() const {
  MutexLock lock(state_->mutex);
  return state_->isRecording;
}

bool IdleWatchdog::State::isIdle() const {
  const auto now = clock->now();
  MutexLock lock(mutex);
  const std::chrono::duration<double> idle = now - lastActivity;
  return idle.count() > kIdleLimitSeconds && !isRecording;
}

void IdleWatchdog::start() {
  runOnDetachedThread([state = state_] {
    while (state->clock->waitTick()) {
      if (state->isIdle()) {
        writeStderrLine("No activity for 5 minutes and not recording, exiting...");
        state->endProcess(0);
        return;
      }
    }
  }, "idle-watchdog");
}

}  // namespace vorlet
