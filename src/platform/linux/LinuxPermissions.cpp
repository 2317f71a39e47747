/*
 * Answers the screen-capture and input-trust questions from the shared X11 query connection. Each
 * check holds the connection's lock and answers no when the display never opened or has been lost.
 */
#include "platform/linux/LinuxPermissions.hpp"

#include <X11/extensions/XInput2.h>

#include "platform/linux/x11/X11ScreenSource.hpp"

namespace vorlet {

LinuxPermissions::LinuxPermissions(std::shared_ptr<X11SharedConnection> connection) : connection_(std::move(connection)) {}

bool LinuxPermissions::preflightScreenCaptureAccess() {
  X11Connection* connection = connection_->get();
  if (!connection) return false;
  MutexLock lock(connection->lock());
  if (connection->lost()) return false;
  // Allowed exactly when X11ScreenSource finds no reason the root window cannot be recorded.
  return !X11ScreenSource::whyNotRecordable(connection->display(), connection->root());
}

bool LinuxPermissions::requestScreenCaptureAccess() {
  // Nothing to ask on X11: the answer is the preflight's.
  return preflightScreenCaptureAccess();
}

bool LinuxPermissions::isProcessTrusted(bool /*prompt: X11 has no trust prompt*/) {
  X11Connection* connection = connection_->get();
  if (!connection) return false;
  MutexLock lock(connection->lock());
  if (connection->lost()) return false;
  Display* display = connection->display();
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) return false;
  int major = 2, minor = 0;
  X11ErrorTrap trap(display);
  // A yes needs Success, no error caught by the trap, and a major version of at least 2.
  return XIQueryVersion(display, &major, &minor) == Success && trap.errorCode() == 0 && major >= 2;
}

}  // namespace vorlet
