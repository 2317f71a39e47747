#include "commands/SelectScreenCommand.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "io/StderrLine.hpp"

namespace vorlet {

void reportNoDisplay() {
  const char* display = std::getenv("DISPLAY");
  std::string name = display && *display ? std::string("\"") + display + "\"" : std::string("(DISPLAY is not set)");
  writeStderrLine("Cannot open the X display " + name);
}

int SelectScreenCommand::run(Platform& platform) {
  if (!platform.screens || !platform.inputMonitor) {
    reportNoDisplay();
    return 1;
  }
  SelectScreenCommand command(platform);
  platform.application->run(&command);
  return 0;
}

void SelectScreenCommand::applicationDidFinishLaunching() {
  setlinebuf(stdout);
  if (auto location = platform_.screens->mouseLocation()) mouseMoved(*location);
  platform_.inputMonitor->addGlobalMonitorForEvents(kMouseMovedMask,
                                                    [this](const InputEvent& event) { mouseMoved({event.x, event.y}); });
}

void SelectScreenCommand::mouseMoved(Point point) {
  for (const Screen& screen : platform_.screens->screens()) {
    if (!pointInRect(point, screen.frame)) continue;
    // A screen without a number cannot be named to the parent.
    if (!screen.number) return;
    if (selectedScreenId_ == screen.number) return;
    selectedScreenId_ = screen.number;
    std::printf("{\"id\": %lld}\n", static_cast<long long>(*screen.number));
    return;
  }
}

}  // namespace vorlet
