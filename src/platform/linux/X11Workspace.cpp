/*
 * Turns each new value of the root window's _NET_CURRENT_DESKTOP property into calls of the
 * registered handlers, each posted to the application. The constructor asks for property events on
 * the root before the event thread takes over the connection and feeds onEvent.
 */
#include "platform/linux/X11Workspace.hpp"

namespace vorlet {

X11Workspace::X11Workspace(std::shared_ptr<Application> application, std::unique_ptr<X11Connection> connection)
    : application_(std::move(application)) {
  currentDesktop_ = connection->atom("_NET_CURRENT_DESKTOP");
  XSelectInput(connection->display(), connection->root(), PropertyChangeMask);
  XFlush(connection->display());
  events_ = std::make_unique<X11EventThread>(std::move(connection), [this](XEvent& event) { onEvent(event); });
}

void X11Workspace::observeActiveSpaceChange(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(handlersMutex_);
  handlers_.push_back(std::make_shared<std::function<void()>>(std::move(handler)));
}

void X11Workspace::onEvent(XEvent& event) {
  if (event.type != PropertyNotify || event.xproperty.atom != currentDesktop_ ||
      event.xproperty.state != PropertyNewValue)
    return;
  std::lock_guard<std::mutex> lock(handlersMutex_);
  // Each task holds its own copy of the shared handler, so it can still run after the lock is
  // released.
  for (const auto& handler : handlers_) application_->post([handler] { (*handler)(); });
}

}  // namespace vorlet
