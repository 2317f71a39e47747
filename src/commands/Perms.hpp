#pragma once
#include <string>

#include "platform/Platform.hpp"

namespace vorlet {

// `{"capture": <bool>, "a11y": <bool>}` and a line feed, built by hand so the
// spacing and key order never change.
std::string permissionLine(bool capture, bool a11y);

// perms check: prints the permission line on (buffered) standard output.
void runCheck(Platform& platform);
// perms request-capture / request-a11y: ask the system; print nothing.
void runRequestCapture(Platform& platform);
void runRequestA11y(Platform& platform);

}  // namespace vorlet
