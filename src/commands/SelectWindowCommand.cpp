#include "commands/SelectWindowCommand.hpp"

#include <cmath>
#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "commands/SelectScreenCommand.hpp"
#include "io/OutputReader.hpp"
#include "io/StderrLine.hpp"

namespace vorlet {

namespace {

// Whole numbers are written without a fraction, as the platform's serializer
// writes them.
nlohmann::json number(double value) {
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9.0e15) return int64_t(value);
  return value;
}

std::string windowLine(const WindowInfo& window) {
  nlohmann::json bounds = {{"height", number(window.bounds.height)},
                           {"width", number(window.bounds.width)},
                           {"x", number(window.bounds.x)},
                           {"y", number(window.bounds.y)}};
  nlohmann::json line = {{"name", window.name.value_or("")},
                         {"number", window.number},
                         {"owner", window.ownerName.value_or("")},
                         {"pid", window.ownerPid},
                         {"bounds", bounds}};
  // Window titles are not always valid UTF-8; a bad byte must not end the process.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

int SelectWindowCommand::run(Platform& platform, std::optional<int64_t> ignorePid) {
  // Without a display the window list cannot be read: stay silent until the
  // parent ends the process.
  if (!platform.screens || !platform.windowList || !platform.workspace || !platform.inputMonitor) {
    platform.application->runLoop();
    return 0;
  }
  SelectWindowCommand command(platform, ignorePid);
  platform.application->run(&command);
  return 0;
}

void SelectWindowCommand::refreshWindows() {
  std::vector<WindowInfo> snapshot;
  if (auto list = platform_.windowList->copyWindowInfo(
          kWindowListOptionOnScreenOnly | kWindowListExcludeDesktopElements, kNullWindowID)) {
    for (auto& window : *list)
      if (window.layer == 0) snapshot.push_back(std::move(window));
  }
  windows_ = std::move(snapshot);
}

void SelectWindowCommand::spaceDidChange() { refreshWindows(); }

void SelectWindowCommand::applicationDidFinishLaunching() {
  setlinebuf(stdout);
  refreshWindows();
  platform_.workspace->observeActiveSpaceChange([this] { spaceDidChange(); });
  // As for select-screen: the pointer is followed before the launch line.
  try {
    platform_.inputMonitor->addGlobalMonitorForEvents(kMouseMovedMask,
                                                      [this](const InputEvent& event) { mouseMoved({event.x, event.y}); });
  } catch (const InputNotObservable& error) {
    // The desktop keeps the pointer from every program: nothing can be
    // selected. Said once; the parent still ends the process as usual.
    writeStderrLine(std::string("No window can be selected: ") + error.what());
    return;
  } catch (const std::exception&) {
    // No display or no way to follow the pointer: nothing can be selected,
    // so stay silent until the parent ends the process.
    return;
  }
  if (auto location = platform_.screens->mouseLocation()) mouseMoved(*location);
}

void SelectWindowCommand::mouseMoved(Point point) {
  // Lines nobody reads serve no one: a parent that is gone ends the command.
  if (outputReaderGone(stdout)) {
    endProcess_(0);
    return;
  }
  auto screens = platform_.screens->screens();
  if (screens.empty()) return;
  const double height = screens.front().frame.height;
  const Point converted{point.x, height - point.y};

  const WindowInfo* winner = nullptr;
  for (const WindowInfo& window : windows_) {
    if (ignorePid_ && window.ownerPid == *ignorePid_) continue;
    const Rect& b = window.bounds;
    if (b.x <= converted.x && converted.x <= b.x + b.width && b.y <= converted.y && converted.y <= b.y + b.height) {
      winner = &window;
      break;
    }
  }
  int printed = 0;
  if (winner) {
    if (selectedWindowId_ == winner->number) return;
    selectedWindowId_ = winner->number;
    printed = std::printf("%s\n", windowLine(*winner).c_str());
  } else if (selectedWindowId_) {
    selectedWindowId_.reset();
    printed = std::printf("null\n");
  }
  if (printed < 0 && outputReaderGone(stdout)) endProcess_(0);
}

}  // namespace vorlet
