#include "platform/linux/wayland/WaylandPermissions.hpp"

#include <stdexcept>

#include "io/StderrLine.hpp"
#include "platform/linux/wayland/ScreenCastAccess.hpp"

namespace vorlet {

bool WaylandPermissions::preflightScreenCaptureAccess() { return access_->granted(); }

bool WaylandPermissions::requestScreenCaptureAccess() {
  try {
    access_->request();
    return true;
  } catch (const std::runtime_error& error) {
    // Refused, or no portal: the answer is advisory; the reason goes to the log.
    writeStderrLine(error.what());
    return access_->granted();
  }
}

}  // namespace vorlet
