#pragma once
#include <cstdio>
#include <functional>
#include <memory>

#include "commands/IdleWatchdog.hpp"
#include "platform/Application.hpp"
#include "platform/Platform.hpp"
#include "protocol/LineIO.hpp"

namespace vorlet {

// Interactive mode: serves the parent's requests one after another over the
// JSON-lines channel and hands the channel to a recording command while one
// runs. Lives for the whole process.
class InteractiveCommand : public ApplicationDelegate {
 public:
  // `in`/`out`: the mode's own channel (tests use pipes); recording commands
  // always talk on the process's standard streams. `clock` drives the idle
  // timer; `endProcess` ends the process with a code (tests record it).
  explicit InteractiveCommand(std::shared_ptr<Platform> platform, std::FILE* in = stdin, std::FILE* out = stdout,
                              std::shared_ptr<IdleClock> clock = IdleClock::system(),
                              std::function<void(int)> endProcess = &Application::terminate);
  InteractiveCommand(const InteractiveCommand&) = delete;
  InteractiveCommand& operator=(const InteractiveCommand&) = delete;

  // Starts main() on a task; when it ends, ends the process with exit code
  // 0 on the main thread, after an "error" line when it failed.
  void applicationDidFinishLaunching() override;
  // "ready", the idle timer, then one request after another until the end
  // of input. Throws only the failure of a device recording.
  void main();

 private:
  void startHeartbeatTimer();
  void recordScreen(const RecordScreenRequest& request);
  void recordDevice(const RecordDeviceRequest& request);
  void finish(std::optional<std::string> error);

  LineIO io_;
  const std::shared_ptr<Platform> platform_;
  const std::function<void(int)> endProcess_;
  // Holds lastActivity and isRecording, shared with the idle timer's task.
  IdleWatchdog idle_;
};

}  // namespace vorlet
