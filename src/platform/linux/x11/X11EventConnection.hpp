#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/ThreadSafety.hpp"
#include "platform/linux/x11/X11EventThread.hpp"
#include "platform/linux/x11/X11SharedConnection.hpp"

namespace vorlet {

// The connection that event watchers (input monitor, workspace) share. Its
// events are read on one thread, started with the first handler, and handed
// to every handler in turn; the reader holds the connection's lock()
// meanwhile, so a handler may make requests on it. Whoever selects events on
// it holds that lock too, and deselects them before its handler goes.
class X11EventConnection : public std::enable_shared_from_this<X11EventConnection> {
 public:
  using Handler = std::function<void(XEvent&)>;

  // Keeps one handler registered. Its end removes the handler, waiting for a
  // run of it in progress, so it must not end inside that handler.
  class Registration {
   public:
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    friend class X11EventConnection;
    Registration(std::shared_ptr<X11EventConnection> owner, uint64_t id) : owner_(std::move(owner)), id_(id) {}
    std::shared_ptr<X11EventConnection> owner_;
    uint64_t id_;
  };

  // Held by shared_ptr: registrations keep the connection alive.
  explicit X11EventConnection(std::optional<std::string> displayName = std::nullopt)
      : connection_(std::move(displayName)) {}
  ~X11EventConnection() EXCLUDES(readerMutex_);
  X11EventConnection(const X11EventConnection&) = delete;
  X11EventConnection& operator=(const X11EventConnection&) = delete;

  // Opened at the first call; null without a display.
  X11Connection* connection() { return connection_.get(); }
  // Null without a display. Must not be called from a handler. A caller
  // that selects events calls it after, so what its requests read off the
  // socket meanwhile is handed out too.
  std::unique_ptr<Registration> add(Handler handler) EXCLUDES(handlersMutex_, readerMutex_);

 private:
  void dispatch(XEvent& event) EXCLUDES(handlersMutex_);
  void remove(uint64_t id) EXCLUDES(handlersMutex_);

  X11SharedConnection connection_;
  Mutex handlersMutex_;  // held while the handlers run
  std::map<uint64_t, Handler> handlers_ GUARDED_BY(handlersMutex_);
  uint64_t nextId_ GUARDED_BY(handlersMutex_) = 1;
  Mutex readerMutex_;
  std::unique_ptr<X11EventThread> reader_ GUARDED_BY(readerMutex_);
};

}  // namespace vorlet
