#include "platform/linux/x11/X11Workspace.hpp"

namespace vorlet {

X11Workspace::X11Workspace(std::shared_ptr<Application> application, std::unique_ptr<X11Connection> connection)
    : application_(std::move(application)), pending_(std::move(connection)) {
  currentDesktop_ = pending_->atom("_NET_CURRENT_DESKTOP");
}

X11Workspace::~X11Workspace() {
  std::unique_ptr<X11EventThread> events;
  {
    std::lock_guard<std::mutex> lock(handlersMutex_);
    events = std::move(events_);
  }
  events.reset();  // joins the reader, which may be waiting for handlersMutex_
}

void X11Workspace::observeActiveSpaceChange(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(handlersMutex_);
  handlers_.push_back(std::make_shared<std::function<void()>>(std::move(handler)));
  if (events_ || !pending_) return;
  // Listen from the first observer on, so other commands never wake for
  // property changes of the root.
  XSelectInput(pending_->display(), pending_->root(), PropertyChangeMask);
  XFlush(pending_->display());
  events_ = std::make_unique<X11EventThread>(std::move(pending_), [this](XEvent& event) { onEvent(event); });
}

void X11Workspace::onEvent(XEvent& event) {
  if (event.type != PropertyNotify || event.xproperty.atom != currentDesktop_ ||
      event.xproperty.state != PropertyNewValue)
    return;
  std::lock_guard<std::mutex> lock(handlersMutex_);
  for (const auto& handler : handlers_) application_->post([handler] { (*handler)(); });
}

}  // namespace vorlet
