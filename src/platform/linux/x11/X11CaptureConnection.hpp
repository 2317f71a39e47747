#pragma once
// Linux-only: the X connection of one capture thread.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/linux/x11/X11Connection.hpp"

namespace vorlet {

// A capture thread's own connection, with the DAMAGE extension: reads the
// events of one tick and clears the damage they reported. Not thread-safe.
class X11CaptureConnection {
 public:
  // Throws std::runtime_error when the display or the DAMAGE extension is missing.
  explicit X11CaptureConnection(const std::optional<std::string>& displayName);
  X11CaptureConnection(const X11CaptureConnection&) = delete;
  X11CaptureConnection& operator=(const X11CaptureConnection&) = delete;

  Display* display() const { return connection_->display(); }
  Window root() const { return connection_->root(); }
  bool lost() const { return connection_->lost(); }
  // Composite 0.2 or later (window pixmaps) and RENDER.
  bool hasComposite() const;
  bool hasRender() const;
  // Why the capture cannot go on, as far as the connection knows.
  std::optional<std::string> lostReason() const;

  // Hands the pending events to `onDamage` or `onOther`, at most a tick's
  // worth: a flood of them (a client creating thousands of windows a
  // second) cannot hold the capture thread, the rest waits for the next
  // tick. False when the server went away.
  bool readEvents(const std::function<void(const XDamageNotifyEvent&)>& onDamage,
                  const std::function<void(const XEvent&)>& onOther);
  // Clears the damage the last readEvents() reported: drawing after this
  // point shows up next tick.
  void clearReportedDamage();

 private:
  std::unique_ptr<X11Connection> connection_;
  int damageEventBase_ = 0;
  std::set<Damage> reported_;
};

}  // namespace vorlet
