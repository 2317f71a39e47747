#pragma once
// Linux-only: X resources a capture holds on its own connection.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include "platform/linux/x11/X11CaptureConnection.hpp"

namespace vorlet {

// A damage object, destroyed with its owner unless the server went first
// (then it freed everything already).
class X11Damage {
 public:
  X11Damage(const X11CaptureConnection& connection, Drawable drawable, int reportLevel);
  ~X11Damage();
  X11Damage(const X11Damage&) = delete;
  X11Damage& operator=(const X11Damage&) = delete;

 private:
  const X11CaptureConnection& connection_;
  const Damage damage_;
};

// Automatic Composite redirection of a window, or of the root's children:
// the server keeps showing them and keeps their contents in pixmaps.
// Redirection is shared by all clients that asked for it; ours ends with
// this object.
class X11Redirection {
 public:
  enum class Scope { window, children };
  X11Redirection(const X11CaptureConnection& connection, Window window, Scope scope);
  ~X11Redirection();
  X11Redirection(const X11Redirection&) = delete;
  X11Redirection& operator=(const X11Redirection&) = delete;

 private:
  const X11CaptureConnection& connection_;
  const Window window_;
  const Scope scope_;
};

}  // namespace vorlet
