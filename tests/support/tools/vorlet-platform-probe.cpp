// Drives the X11 platform services and the selection commands from a test:
//   vorlet-platform-probe select-screen
//   vorlet-platform-probe select-window [--ignore-pid N]
//   vorlet-platform-probe input [MASK]     one JSON line per monitored event
//   vorlet-platform-probe screens          the screen list and pointer, as JSON
//   vorlet-platform-probe windows OPTIONS [RELATIVE_TO]   the window list, as JSON lines
//   vorlet-platform-probe caps             the Caps Lock bit of modifierFlags()

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "commands/SelectScreenCommand.hpp"
#include "commands/SelectWindowCommand.hpp"
#include "platform/MediaTime.hpp"
#include "platform/linux/LinuxPlatform.hpp"

using namespace vorlet;

namespace {

// Serializes a Rect as an object with x, y, width and height keys; used for both screen frames and
// window bounds.
nlohmann::json rectJson(const Rect& r) { return {{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}}; }

// Delegate passed to the application's run loop in "input" mode. When launching finishes, it
// installs a global monitor that prints each event as one JSON line.
class InputPrinter : public ApplicationDelegate {
 public:
  InputPrinter(Platform& platform, uint64_t mask) : platform_(platform), mask_(mask) {}
  void applicationDidFinishLaunching() override {
    // Line buffering makes each JSON line reach a piped reader as soon as it is printed.
    setlinebuf(stdout);
    platform_.inputMonitor->addGlobalMonitorForEvents(mask_, [this](const InputEvent& e) {
      // "delivered" is the monotonic time at the callback, next to the event's own timestamp.
      // "caps" reads the modifier flags as they stand at that moment.
      nlohmann::json line = {{"type", e.type},   {"timestamp", e.timestamp}, {"x", e.x},
                             {"y", e.y},         {"deltaX", e.deltaX},       {"deltaY", e.deltaY},
                             {"phase", e.phase}, {"delivered", monotonicSeconds()},
                             {"caps", (platform_.inputMonitor->modifierFlags() & kModifierFlagCapsLock) != 0}};
      std::printf("%s\n", line.dump().c_str());
    });
    // "ready" comes after the monitor is installed, so a test can start generating input once it
    // reads it.
    std::printf("ready\n");
  }

 private:
  Platform& platform_;
  uint64_t mask_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  auto platform = makeLinuxPlatform();
  // The two selection modes return the command's own exit code and run before the screen check
  // below.
  if (mode == "select-screen") return SelectScreenCommand::run(*platform);
  if (mode == "select-window") {
    std::optional<int64_t> ignorePid;
    if (argc > 3 && std::string(argv[2]) == "--ignore-pid") ignorePid = std::strtoll(argv[3], nullptr, 10);
    return SelectWindowCommand::run(*platform, ignorePid);
  }
  // Every other mode needs a screen service with at least one screen.
  if (!platform->screens || platform->screens->screens().empty()) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  if (mode == "input") {
    // Base 0 lets the mask be given in decimal, 0x hex or leading-0 octal.
    uint64_t mask = argc > 2 ? std::strtoull(argv[2], nullptr, 0) : kActivityEventMask;
    InputPrinter printer(*platform, mask);
    platform->application->run(&printer);
    return 0;
  }
  if (mode == "screens") {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& s : platform->screens->screens())
      out.push_back({{"number", s.number.value_or(-1)}, {"frame", rectJson(s.frame)}, {"scale", s.backingScaleFactor}});
    nlohmann::json result = {{"screens", out}};
    // "mouse" is an [x, y] array, present only when the pointer location is known.
    if (auto p = platform->screens->mouseLocation()) result["mouse"] = {p->x, p->y};
    std::printf("%s\n", result.dump().c_str());
    return 0;
  }
  if (mode == "windows") {
    uint32_t options = argc > 2 ? uint32_t(std::strtoul(argv[2], nullptr, 0)) : 0;
    int64_t relative = argc > 3 ? std::strtoll(argv[3], nullptr, 0) : kNullWindowID;
    auto list = platform->windowList->copyWindowInfo(options, relative);
    // A null window list exits 1 with nothing printed.
    if (!list) return 1;
    for (const auto& w : *list) {
      nlohmann::json line = {{"number", w.number},
                             {"layer", w.layer},
                             {"pid", w.ownerPid},
                             {"name", w.name ? nlohmann::json(*w.name) : nlohmann::json()},
                             {"owner", w.ownerName ? nlohmann::json(*w.ownerName) : nlohmann::json()},
                             {"bounds", rectJson(w.bounds)},
                             {"onScreen", w.isOnScreen}};
      // The replace handler writes invalid UTF-8 in window or owner names as U+FFFD instead of
      // throwing.
      std::printf("%s\n", line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    }
    return 0;
  }
  if (mode == "caps") {
    // Prints 1 when the Caps Lock bit is set, else 0.
    std::printf("%d\n", (platform->inputMonitor->modifierFlags() & kModifierFlagCapsLock) ? 1 : 0);
    return 0;
  }
  std::fprintf(stderr, "usage: vorlet-platform-probe select-screen|select-window [--ignore-pid N]|input [MASK]|screens|windows OPTIONS [REL]|caps\n");
  return 2;
}
