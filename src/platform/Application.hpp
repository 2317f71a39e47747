#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "base/ThreadSafety.hpp"

namespace vorlet {

class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  virtual void applicationDidFinishLaunching() = 0;
};

// The main thread's loop: runs closures posted from any thread, in order.
// Event sources (input monitors, workspace notifications) post their
// handlers here, so every handler runs on the main thread.
class Application {
 public:
  Application() = default;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Runs work on the main thread, after what was posted before it.
  void post(std::function<void()> work);
  // Calls the delegate's launch callback on the main thread, then runs the
  // loop until stop(). The caller keeps the delegate alive.
  void run(ApplicationDelegate* delegate);
  // Runs the loop without a delegate (the main run loop).
  void runLoop();
  // Makes run()/runLoop() return once the current item is done.
  void stop();
  // Runs work on a detached thread while this thread runs the loop, then
  // ends the process with code 0: for commands whose work waits on services
  // that deliver on the main thread.
  [[noreturn]] void runTaskThenExit(std::function<void()> work);
  // Gives the channel's queued lines up to OutputLines::kFinishLimit to be
  // written, flushes standard output and standard error, then ends the
  // process with the code, from any thread.
  [[noreturn]] static void terminate(int code);

 private:
  Mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> pending_ GUARDED_BY(mutex_);
  bool stopped_ GUARDED_BY(mutex_) = false;
};

}  // namespace vorlet
