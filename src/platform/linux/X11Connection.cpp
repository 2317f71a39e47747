/*
 * Installs, once per process, Xlib's thread support and process-wide error handlers. X11ErrorTrap
 * makes errors on one display visible to the thread that caused them: it syncs on entry and exit
 * and reads the first recorded error code. X11Connection owns an open Display and closes it when
 * destroyed.
 */
#include "platform/linux/X11Connection.hpp"

#include <atomic>
#include <mutex>

#include "io/StderrLine.hpp"

namespace vorlet {

namespace {
// Errors are recorded per thread: each connection is used by one thread at a
// time, and a trap lives on the thread that made the calls.
thread_local Display* trappedDisplay = nullptr;
thread_local int trappedError = 0;

int onXError(Display* display, XErrorEvent* event) {
  // Only the first error inside a trap on the trapped display is kept; errors on other displays
  // are dropped.
  if (display == trappedDisplay && trappedError == 0) trappedError = event->error_code;
  return 0;
}

int onXIOError(Display*) {
  writeStderrLine("Lost the connection to the X server");
  return 0;
}
}  // namespace

void installX11ErrorHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // XInitThreads has to come before other Xlib calls, which is why open() installs the handlers
    // first.
    XInitThreads();
    XSetErrorHandler(onXError);
    XSetIOErrorHandler(onXIOError);
  });
}

std::unique_ptr<X11Connection> X11Connection::open(const char* displayName) {
  installX11ErrorHandlers();
  Display* display = XOpenDisplay(displayName);
  if (!display) return nullptr;
  return std::unique_ptr<X11Connection>(new X11Connection(display));
}

X11Connection::~X11Connection() {
  if (display_) XCloseDisplay(display_);
}

Atom X11Connection::atom(const char* name, bool onlyIfExists) const {
  return XInternAtom(display_, name, onlyIfExists ? True : False);
}

X11ErrorTrap::X11ErrorTrap(Display* display) : display_(display) {
  // The sync flushes earlier requests, so their errors are not counted against the trap.
  XSync(display_, False);
  trappedDisplay = display_;
  trappedError = 0;
}

X11ErrorTrap::~X11ErrorTrap() {
  XSync(display_, False);
  trappedDisplay = nullptr;
  trappedError = 0;
}

int X11ErrorTrap::errorCode() {
  // The sync makes the server answer all pending requests before the code is read.
  XSync(display_, False);
  return trappedError;
}

}  // namespace vorlet
