/*
 * Owns one X connection for a capture thread and refuses to build without a display or the DAMAGE
 * extension. readEvents() drains at most kEventsPerTick queued events, sending DAMAGE notifies to
 * one callback and everything else to another, and remembers each damage object that reported.
 * clearReportedDamage() then subtracts all of them, so a tick's damage is read first and cleared
 * afterwards.
 */
#include "platform/linux/x11/X11CaptureConnection.hpp"

#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xrender.h>

#include <stdexcept>

namespace vorlet {

namespace {

// Far above what a desktop sends in 1/60 s.
constexpr int kEventsPerTick = 4096;

}  // namespace

X11CaptureConnection::X11CaptureConnection(const std::optional<std::string>& displayName)
    : connection_(X11Connection::open(displayName ? displayName->c_str() : nullptr)) {
  if (!connection_) throw std::runtime_error("Cannot open the X display");
  int damageErrorBase = 0;
  if (!XDamageQueryExtension(display(), &damageEventBase_, &damageErrorBase)) {
    throw std::runtime_error("The X server lacks the DAMAGE extension");
  }
}

bool X11CaptureConnection::hasComposite() const {
  // The version passed in is the one asked for; after the call, major and minor hold the server's,
  // which must be at least 0.2.
  int eventBase = 0, errorBase = 0, major = 0, minor = 2;
  return XCompositeQueryExtension(display(), &eventBase, &errorBase) &&
         XCompositeQueryVersion(display(), &major, &minor) && (major > 0 || minor >= 2);
}

bool X11CaptureConnection::hasRender() const {
  int eventBase = 0, errorBase = 0;
  return XRenderQueryExtension(display(), &eventBase, &errorBase);
}

std::optional<std::string> X11CaptureConnection::lostReason() const {
  if (lost()) return std::string("Lost the connection to the X server");
  return std::nullopt;
}

bool X11CaptureConnection::readEvents(const std::function<void(const XDamageNotifyEvent&)>& onDamage,
                                      const std::function<void(const XEvent&)>& onOther) {
  // The set starts empty on each call, so clearing covers only this call's damage, and a damage
  // reported many times is subtracted once.
  reported_.clear();
  Display* const dpy = display();
  for (int budget = kEventsPerTick; budget > 0 && !lost(); --budget) {
    // XQLength checks the local queue and XPending flushes and reads the socket; both at zero
    // means nothing is left this tick.
    if (XQLength(dpy) == 0 && XPending(dpy) == 0) break;
    XEvent event;
    XNextEvent(dpy, &event);
    // DAMAGE events are numbered from the extension's event base, learned in the constructor.
    if (event.type == damageEventBase_ + XDamageNotify) {
      const auto& damage = reinterpret_cast<const XDamageNotifyEvent&>(event);
      reported_.insert(damage.damage);
      onDamage(damage);
    } else {
      onOther(event);
    }
  }
  return !lost();
}

void X11CaptureConnection::clearReportedDamage() {
  // Requests reach the server in order, so no round trip is needed here.
  for (Damage damage : reported_) XDamageSubtract(display(), damage, None, None);
  reported_.clear();
}

}  // namespace vorlet
