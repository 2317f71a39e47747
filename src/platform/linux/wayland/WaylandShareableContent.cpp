/*
 * Builds a snapshot of displays from a fresh output read and adds the X clients' windows when an X
 * content source is given and answers.
 */
#include "platform/linux/wayland/WaylandShareableContent.hpp"

#include <cmath>
#include <stdexcept>

#include "platform/linux/wayland/WaylandOutputs.hpp"
#include "platform/linux/wayland/WaylandScreens.hpp"

namespace vorlet {

ShareableContentSnapshot WaylandShareableContent::current() {
  const auto outputs = readWaylandOutputs();
  if (outputs.empty()) throw std::runtime_error("Cannot reach the Wayland compositor");
  ShareableContentSnapshot snapshot;
  for (const auto& screen : screensOfOutputs(outputs)) {
    ShareableDisplay display;
    // A screen without a number gets display ID 0.
    display.displayID = screen.number.value_or(0);
    display.frame = screen.frame;
    // Width and height are the logical frame rounded, not the mode's pixels.
    display.width = static_cast<int>(std::lround(screen.frame.width));
    display.height = static_cast<int>(std::lround(screen.frame.height));
    snapshot.displays.push_back(display);
  }
  if (xContent_) {
    try {
      snapshot.windows = xContent_->current().windows;
    } catch (const std::runtime_error&) {
      // No XWayland: no X clients' windows either.
    }
  }
  // The note is set in every case, also when X windows were listed.
  snapshot.windowsUnavailable = "Wayland: the compositor shows no program the windows of other programs";
  return snapshot;
}

}  // namespace vorlet
