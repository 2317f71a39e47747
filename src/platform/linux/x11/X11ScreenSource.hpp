#pragma once
// Linux-only: includes Xlib.
#include <X11/Xlib.h>

#include <optional>
#include <string>

namespace vorlet {

// Whether an X server's root window shows the screen the user sees, so that
// reading it records that screen. XWayland's does not: under a Wayland
// compositor the root holds only the X clients' windows on black, and the
// desktop itself is not in it. A server whose root cannot be read at all
// (a security policy) is no screen source either. Recording such a root
// would make a black movie that claims to be a recording.
class X11ScreenSource {
 public:
  // Why the screen of `display` cannot be recorded through X; nothing when
  // it can. Makes requests on `display`: the caller holds its lock.
  static std::optional<std::string> whyNotRecordable(Display* display, Window root);
  // The server is XWayland: it has the XWAYLAND extension (newer releases;
  // Debian 12's 22.1 has none) or names its RandR outputs XWAYLAND0,
  // XWAYLAND1, ... (every release). Its vendor string is X.Org's, as Xvfb's.
  static bool isXWayland(Display* display, Window root);
};

}  // namespace vorlet
