#include "platform/linux/x11/X11Connection.hpp"

#include <mutex>

namespace vorlet {

namespace {
// Errors are recorded per thread: each connection is used by one thread at a
// time, and a trap lives on the thread that made the calls.
thread_local Display* trappedDisplay = nullptr;
thread_local int trappedError = 0;

int onXError(Display* display, XErrorEvent* event) {
  if (display == trappedDisplay && trappedError == 0) trappedError = event->error_code;
  return 0;
}

// Xlib calls this and then the connection's exit handler; with both
// returning, the failed call returns and the connection stays dead.
int onXIOError(Display*) { return 0; }
}  // namespace

void installX11ErrorHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(onXError);
    XSetIOErrorHandler(onXIOError);
  });
}

std::unique_ptr<X11Connection> X11Connection::open(const char* displayName) {
  installX11ErrorHandlers();
  Display* display = XOpenDisplay(displayName);
  if (!display) return nullptr;
  std::unique_ptr<X11Connection> connection(new X11Connection(display));
  // Xlib's default exit handler ends the process when the server goes away.
  XSetIOErrorExitHandler(display, &X11Connection::onLost, connection.get());
  return connection;
}

void X11Connection::onLost(Display*, void* self) { static_cast<X11Connection*>(self)->lost_ = true; }

X11Connection::~X11Connection() {
  if (display_) XCloseDisplay(display_);
}

Atom X11Connection::atom(const char* name, bool onlyIfExists) const {
  return XInternAtom(display_, name, onlyIfExists ? True : False);
}

X11ErrorTrap::X11ErrorTrap(Display* display) : display_(display) {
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
  XSync(display_, False);
  return trappedError;
}

}  // namespace vorlet
