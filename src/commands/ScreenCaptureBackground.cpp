#include "commands/ScreenCaptureBackground.hpp"

namespace vorlet {

void allowScreenCaptureDevices() {
  // Nothing to switch on Linux: V4L2 and PulseAudio list devices attached by
  // cable (capture cards, phones as UVC devices) as soon as they appear, so
  // discovery already sees them.
}

int runScreenCaptureBackground(Platform& platform) {
  allowScreenCaptureDevices();
  // The loop blocks on a condition variable: no CPU while idle.
  if (platform.application) {
    platform.application->runLoop();
  } else {
    Application application;
    application.runLoop();
  }
  return 0;
}

}  // namespace vorlet
