#pragma once
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Application.hpp"
#include "platform/WindowList.hpp"
#include "platform/linux/x11/X11EventThread.hpp"

namespace vorlet {

// The active-space change: the window manager's current desktop on the root
// window changes. Handlers run on the main thread.
class X11Workspace : public Workspace {
 public:
  X11Workspace(std::shared_ptr<Application> application, std::unique_ptr<X11Connection> connection);
  ~X11Workspace() override;

  void observeActiveSpaceChange(std::function<void()> handler) override;

 private:
  void onEvent(XEvent& event);

  std::shared_ptr<Application> application_;
  Atom currentDesktop_;
  std::mutex handlersMutex_;  // guards handlers_, pending_ and events_ (its start)
  std::vector<std::shared_ptr<std::function<void()>>> handlers_;
  std::unique_ptr<X11Connection> pending_;  // until the first observer
  std::unique_ptr<X11EventThread> events_;
};

}  // namespace vorlet
