#include "platform/linux/x11/X11ScreenSource.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <cstring>

#include "platform/linux/x11/X11Connection.hpp"

namespace vorlet {

namespace {

bool hasXWaylandOutput(Display* display, Window root) {
  int eventBase = 0, errorBase = 0;
  if (!XRRQueryExtension(display, &eventBase, &errorBase)) return false;
  X11ErrorTrap trap(display);
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
  if (!resources) return false;
  bool found = false;
  for (int i = 0; i < resources->noutput && !found; ++i) {
    XRROutputInfo* output = XRRGetOutputInfo(display, resources, resources->outputs[i]);
    if (!output) continue;
    found = output->name && std::strncmp(output->name, "XWAYLAND", 8) == 0;
    XRRFreeOutputInfo(output);
  }
  XRRFreeScreenResources(resources);
  return found && trap.errorCode() == 0;
}

bool rootReadable(Display* display, Window root) {
  X11ErrorTrap trap(display);
  XImage* image = XGetImage(display, root, 0, 0, 1, 1, AllPlanes, ZPixmap);
  const bool readable = image != nullptr && trap.errorCode() == 0;
  if (image) XDestroyImage(image);
  return readable;
}

}  // namespace

bool X11ScreenSource::isXWayland(Display* display, Window root) {
  int opcode = 0, event = 0, error = 0;
  if (XQueryExtension(display, "XWAYLAND", &opcode, &event, &error)) return true;
  return hasXWaylandOutput(display, root);
}

std::optional<std::string> X11ScreenSource::whyNotRecordable(Display* display, Window root) {
  if (isXWayland(display, root)) {
    return std::string(
        "Cannot record the screen: the X server is XWayland, which does not show the Wayland desktop; "
        "recording it needs the desktop's ScreenCast portal");
  }
  if (!rootReadable(display, root)) {
    return std::string("Cannot record the screen: the X server does not let its screen be read");
  }
  return std::nullopt;
}

}  // namespace vorlet
