#include "platform/Application.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "io/OutputLines.hpp"
#include "base/Tasks.hpp"

namespace vorlet {

// post() and stop() notify under the lock: once the loop has seen the change
// it may return and its owner destroy the application, so the notifying
// thread must be done with it by the time it lets go of the mutex.
void Application::post(std::function<void()> work) {
  MutexLock lock(mutex_);
  pending_.push_back(std::move(work));
  wake_.notify_one();
}

void Application::run(ApplicationDelegate* delegate) {
  if (delegate) post([delegate] { delegate->applicationDidFinishLaunching(); });
  runLoop();
}

void Application::runLoop() {
  for (;;) {
    std::function<void()> work;
    {
      MutexLock lock(mutex_);
      while (!stopped_ && pending_.empty()) lock.wait(wake_);
      if (stopped_) return;
      work = std::move(pending_.front());
      pending_.pop_front();
    }
    work();
  }
}

void Application::stop() {
  MutexLock lock(mutex_);
  stopped_ = true;
  wake_.notify_all();
}

void Application::runTaskThenExit(std::function<void()> work) {
  runOnDetachedThread([work = std::move(work)] {
    work();
    terminate(0);
  }, "command");
  runLoop();
  // Only the task ends the process, also when the loop was stopped early.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}

void Application::terminate(int code) {
  // The channel's last lines ("finish", an "error") get a short while to
  // reach a parent that reads; one that does not read cannot hold the
  // process.
  OutputLines::standardOutput()->finish(OutputLines::kFinishLimit);
  std::fflush(stdout);
  std::fflush(stderr);
  // Other threads may still hold capture resources; _exit skips static
  // destructors that could race with them.
  _exit(code);
}

}  // namespace vorlet
