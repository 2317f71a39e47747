#include "commands/SelectScreenCommand.hpp"

#include <cstdio>
#include <exception>
#include <string>

#include "io/OutputReader.hpp"
#include "io/StderrLine.hpp"

namespace vorlet {

int SelectScreenCommand::run(Platform& platform) {
  // Without a display there is nothing to select: stay silent until the
  // parent ends the process, as with an empty screen list.
  if (!platform.screens || !platform.inputMonitor) {
    platform.application->runLoop();
    return 0;
  }
  SelectScreenCommand command(platform);
  platform.application->run(&command);
  return 0;
}

void SelectScreenCommand::applicationDidFinishLaunching() {
  setlinebuf(stdout);
  // The monitor first: it returns once the pointer is followed, so a move
  // made after the launch line (or while it is worked out) is never lost.
  try {
    platform_.inputMonitor->addGlobalMonitorForEvents(kMouseMovedMask,
                                                      [this](const InputEvent& event) { mouseMoved({event.x, event.y}); });
  } catch (const InputNotObservable& error) {
    // The desktop keeps the pointer from every program: nothing can be
    // selected. Said once; the parent still ends the process as usual.
    writeStderrLine(std::string("No display can be selected: ") + error.what());
    return;
  } catch (const std::exception&) {
    // No display or no way to follow the pointer: nothing can be selected,
    // so stay silent until the parent ends the process.
    return;
  }
  if (auto location = platform_.screens->mouseLocation()) mouseMoved(*location);
}

void SelectScreenCommand::mouseMoved(Point point) {
  // Lines nobody reads serve no one: a parent that is gone ends the command.
  if (outputReaderGone(stdout)) {
    endProcess_(0);
    return;
  }
  for (const Screen& screen : platform_.screens->screens()) {
    if (!pointInRect(point, screen.frame)) continue;
    // A screen without a number cannot be named to the parent.
    if (!screen.number) return;
    if (selectedScreenId_ == screen.number) return;
    selectedScreenId_ = screen.number;
    if (std::printf("{\"id\": %lld}\n", static_cast<long long>(*screen.number)) < 0 && outputReaderGone(stdout))
      endProcess_(0);
    return;
  }
}

}  // namespace vorlet
