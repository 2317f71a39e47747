#include "platform/linux/x11/X11Workspace.hpp"

#include "platform/MediaTime.hpp"

namespace vorlet {

namespace {

// How long after a desktop change the window manager is taken to be still
// showing and hiding windows for it.
constexpr int64_t kSettleNs = 1'000'000'000;

}  // namespace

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
  // The root's children too: a desktop change is carried out by mapping them.
  XSelectInput(connection->display(), connection->root(), PropertyChangeMask | SubstructureNotifyMask);
  XFlush(connection->display());
  registration_ = events_->add([this](XEvent& event) { onEvent(event); });
}

void X11Workspace::onEvent(XEvent& event) {
  const Window root = DefaultRootWindow(event.xany.display);
  if (event.type == PropertyNotify) {
    if (event.xproperty.window != root || event.xproperty.atom != currentDesktop_ ||
        event.xproperty.state != PropertyNewValue)
      return;
    lastChangeNs_ = monotonicNanoseconds();
    notify();
    return;
  }
  const bool rootChildShownOrHidden = (event.type == MapNotify && event.xmap.event == root) ||
                                      (event.type == UnmapNotify && event.xunmap.event == root);
  if (rootChildShownOrHidden && lastChangeNs_ != 0 && monotonicNanoseconds() - lastChangeNs_ < kSettleNs) notify();
}

void X11Workspace::notify() {
  if (notifyPosted_->exchange(true)) return;  // the waiting run will see this too
  MutexLock lock(handlersMutex_);
  std::vector<std::shared_ptr<std::function<void()>>> handlers = handlers_;
  application_->post([handlers = std::move(handlers), posted = notifyPosted_] {
    posted->store(false);
    for (const auto& handler : handlers) (*handler)();
  });
}

}  // namespace vorlet
