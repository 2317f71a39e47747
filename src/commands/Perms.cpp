/*
 * Reports and requests the screen-capture and accessibility permissions through the platform's
 * optional permissions service, printing one fixed-format JSON line for the check.
 */
#include "commands/Perms.hpp"

#include <cstdio>

namespace vorlet {

std::string permissionLine(bool capture, bool a11y) {
  std::string line = "{\"capture\": ";
  line += capture ? "true" : "false";
  line += ", \"a11y\": ";
  line += a11y ? "true" : "false";
  line += "}\n";
  return line;
}

void runCheck(Platform& platform) {
  // A platform without the service answers as a system that grants nothing.
  bool capture = platform.permissions && platform.permissions->preflightScreenCaptureAccess();
  // The check passes false to the query; runRequestA11y passes true to the same call and ignores
  // its result.
  bool a11y = platform.permissions && platform.permissions->isProcessTrusted(false);
  std::fputs(permissionLine(capture, a11y).c_str(), stdout);
}

void runRequestCapture(Platform& platform) {
  if (platform.permissions) platform.permissions->requestScreenCaptureAccess();
}

void runRequestA11y(Platform& platform) {
  if (platform.permissions) platform.permissions->isProcessTrusted(true);
}

}  // namespace vorlet
