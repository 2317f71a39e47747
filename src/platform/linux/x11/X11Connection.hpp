#pragma once
// Linux-only: this header may include Xlib; code above src/platform never
// includes it.
#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/ThreadSafety.hpp"

namespace vorlet {

// One Xlib connection, owned. Xlib is not shared between threads here: each
// thread that talks to the X server uses its own connection (or holds
// `lock()` around every call). X errors never end the process: a
// process-wide handler records them, and ErrorTrap reads them back. Losing
// the server does not end it either: the connection is marked lost, every
// later request on it fails at once, and its user winds down.
class X11Connection {
 public:
  // Absent when DISPLAY is unset or the server cannot be reached.
  static std::unique_ptr<X11Connection> open(const char* displayName = nullptr);
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  Display* display() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }
  Atom atom(const char* name, bool onlyIfExists = false) const;
  // Guards calls on this connection when more than one thread uses it.
  Mutex& lock() const RETURN_CAPABILITY(mutex_) { return mutex_; }
  // The server went away (seen by a call on this connection).
  bool lost() const { return lost_.load(); }

 private:
  explicit X11Connection(Display* display) : display_(display) {}
  static void onLost(Display* display, void* self);
  Display* display_;
  mutable Mutex mutex_;
  std::atomic<bool> lost_{false};
};

// Catches X errors on one connection for the scope of the trap (synchronous:
// the trap syncs with the server before reading). Errors outside a trap are
// ignored.
class X11ErrorTrap {
 public:
  explicit X11ErrorTrap(Display* display);
  ~X11ErrorTrap();
  X11ErrorTrap(const X11ErrorTrap&) = delete;
  X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;
  // Syncs and returns the first error code seen since the trap began (0 = none).
  int errorCode();

 private:
  Display* display_;
};

// Installs the process-wide non-fatal X error and I/O error handlers; called
// by X11Connection::open. Neither says anything: the users of a connection
// report a lost server in their own terms, once.
void installX11ErrorHandlers();

}  // namespace vorlet
