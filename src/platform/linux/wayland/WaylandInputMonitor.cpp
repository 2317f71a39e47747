/*
 * Refuses every global monitor by throwing with kReason; removal has nothing to undo, and
 * modifiers always read as none.
 */
#include "platform/linux/wayland/WaylandInputMonitor.hpp"

namespace vorlet {

uint64_t WaylandInputMonitor::addGlobalMonitorForEvents(uint64_t, std::function<void(const InputEvent&)>) {
  throw InputNotObservable(kReason);
}

void WaylandInputMonitor::removeMonitor(uint64_t) {}

uint64_t WaylandInputMonitor::modifierFlags() { return 0; }

}  // namespace vorlet
