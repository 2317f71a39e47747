#pragma once
#include "platform/Platform.hpp"

namespace vorlet {

// The capture-device switch that lets external devices attached by cable
// appear as capture devices. Safe to call from any thread, any number of times.
void allowScreenCaptureDevices();

// screen-capture-background: sets the switch, then idles in the main run
// loop until the process is terminated. Prints nothing.
int runScreenCaptureBackground(Platform& platform);

}  // namespace vorlet
