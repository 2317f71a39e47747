#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/ThreadSafety.hpp"
#include "platform/Application.hpp"
#include "platform/WindowList.hpp"
#include "platform/linux/x11/X11EventConnection.hpp"

namespace vorlet {

// The active-space change: the window manager's current desktop on the root
// window changes. Window managers publish the new desktop before they map
// its windows (openbox does), so the handlers run again for each window
// mapped or unmapped on the root within a second of the change: what they
// read afterwards is the desktop as shown. Read on the shared event
// connection from the first observer on; handlers run on the main thread.
class X11Workspace : public Workspace {
 public:
  X11Workspace(std::shared_ptr<Application> application, std::shared_ptr<X11EventConnection> events);
  ~X11Workspace() override;

  void observeActiveSpaceChange(std::function<void()> handler) override;

 private:
  void onEvent(XEvent& event);
  // Posts one run of the handlers, unless one is waiting already.
  void notify();

  std::shared_ptr<Application> application_;
  std::shared_ptr<X11EventConnection> events_;
  Mutex handlersMutex_;
  std::vector<std::shared_ptr<std::function<void()>>> handlers_ GUARDED_BY(handlersMutex_);
  Mutex registrationMutex_;
  bool watching_ GUARDED_BY(registrationMutex_) = false;  // the root's property changes were asked for
  Atom currentDesktop_ = None;     // set before the registration, read by the reader
  int64_t lastChangeNs_ = 0;       // monotonic; only the reader uses it
  std::shared_ptr<std::atomic<bool>> notifyPosted_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<X11EventConnection::Registration> registration_ GUARDED_BY(registrationMutex_);
};

}  // namespace vorlet
