#pragma once
#include "platform/InputMonitor.hpp"

namespace vorlet {

// Global input on a Wayland session: the compositor gives each program only
// the input aimed at its own windows, and XWayland's X server sees only
// what reaches X clients, so a monitor through it would be silently
// partial. Every monitor is refused with the reason instead.
class WaylandInputMonitor : public InputMonitor {
 public:
  static constexpr const char* kReason =
      "the Wayland desktop does not let programs observe global input or the pointer";

  uint64_t addGlobalMonitorForEvents(uint64_t mask, std::function<void(const InputEvent&)> handler) override;
  void removeMonitor(uint64_t token) override;
  // No modifier state can be read either.
  uint64_t modifierFlags() override;
};

}  // namespace vorlet
