#include "commands/IdleWatchdog.hpp"

#include <time.h>

#include "io/StderrLine.hpp"
#include "platform/Tasks.hpp"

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
  state_->lastActivity.store(state_->clock->now());
}

void IdleWatchdog::noteActivity() { state_->lastActivity.store(state_->clock->now()); }

void IdleWatchdog::setRecording(bool recording) { state_->isRecording.store(recording); }

bool IdleWatchdog::isRecording() const { return state_->isRecording.load(); }

bool IdleWatchdog::State::isIdle() const {
  const std::chrono::duration<double> idle = clock->now() - lastActivity.load();
  return idle.count() > kIdleLimitSeconds && !isRecording.load();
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
