#include "platform/linux/x11/X11Workspace.hpp"

namespace vorlet {

X11Workspace::X11Workspace(std::shared_ptr<Application> application, std::shared_ptr<X11EventConnection> events)
    : application_(std::move(application)), events_(std::move(events)) {}

X11Workspace::~X11Workspace() {
  MutexLock lock(registrationMutex_);
  if (!registration_) return;
  if (X11Connection* connection = events_->connection()) {
    MutexLock connectionLock(connection->lock());
    if (!connection->lost()) {
      XSelectInput(connection->display(), connection->root(), NoEventMask);
      XFlush(connection->display());
    }
  }
  registration_.reset();  // waits for a run of onEvent in progress
}

void X11Workspace::observeActiveSpaceChange(std::function<void()> handler) {
  {
    MutexLock lock(handlersMutex_);
    handlers_.push_back(std::make_shared<std::function<void()>>(std::move(handler)));
  }
  MutexLock lock(registrationMutex_);
  if (watching_) return;
  watching_ = true;
  // Listen from the first observer on, so other commands never wake for
  // property changes of the root.
  X11Connection* connection = events_->connection();
  if (!connection) return;
  MutexLock connectionLock(connection->lock());
  if (connection->lost()) return;
  currentDesktop_ = connection->atom("_NET_CURRENT_DESKTOP");
  XSelectInput(connection->display(), connection->root(), PropertyChangeMask);
  XFlush(connection->display());
  registration_ = events_->add([this](XEvent& event) { onEvent(event); });
}

void X11Workspace::onEvent(XEvent& event) {
  if (event.type != PropertyNotify || event.xproperty.window != DefaultRootWindow(event.xany.display) ||
      event.xproperty.atom != currentDesktop_ || event.xproperty.state != PropertyNewValue)
    return;
  MutexLock lock(handlersMutex_);
  for (const auto& handler : handlers_) application_->post([handler] { (*handler)(); });
}

}  // namespace vorlet
