#pragma once
// Linux-only: a client of the desktop's ScreenCast portal (D-Bus, GIO).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/linux/wayland/GLibHandles.hpp"

namespace vorlet {

// Why a portal request failed: the portal is missing or too old, the user
// refused, a wait ran out or was cancelled. what() is one line for the user.
class PortalError : public std::runtime_error {
 public:
  enum class Kind { unavailable, refused, failed, timedOut, cancelled };
  PortalError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// One stream of a started session: a PipeWire node and, where the portal
// tells them, where the monitor lies in the compositor's logical space.
struct PortalStream {
  uint32_t nodeId = 0;
  std::optional<int> x, y;
  std::optional<int> width, height;
};

struct PortalStartResult {
  std::vector<PortalStream> streams;
  std::string restoreToken;  // empty when the desktop gave none
};

// One screen-cast session of org.freedesktop.portal.ScreenCast (version 4
// or later: persistent grants). Its own private bus connection carries the
// session: closing the connection (the destructor) ends the session and its
// streams. One thread at a time uses it; cancel() may come from any thread.
class PortalScreenCast {
 public:
  // Connects and checks the portal. Throws PortalError (unavailable).
  PortalScreenCast();
  // Whether the session bus has the desktop's portal, running or ready to be
  // started, asked without starting it.
  static bool presentOnSessionBus();
  ~PortalScreenCast();
  PortalScreenCast(const PortalScreenCast&) = delete;
  PortalScreenCast& operator=(const PortalScreenCast&) = delete;

  // CreateSession, SelectSources (one monitor, the grant kept until revoked,
  // the given restore token) and Start, which may show the desktop's dialog
  // for up to `dialogLimit`. Throws PortalError.
  PortalStartResult start(const std::optional<std::string>& restoreToken, std::chrono::seconds dialogLimit);

  // A new PipeWire connection to the session's streams; the caller owns it.
  // Throws PortalError.
  int openPipeWireRemote();

  // True once the desktop closed the session (the user stopped sharing).
  bool closed();

  // Ends any wait in progress (and later ones) with a cancelled error.
  void cancel();

 private:
  GVariantHandle call(const char* path, const char* interface, const char* method, GVariant* parameters,
                      const GVariantType* replyType, GUnixFDList** outFds = nullptr);
  // Calls a ScreenCast method whose options carry the handle token `token`
  // and waits up to `limit` for its request's Response; returns the results.
  GVariantHandle request(const std::string& token, const char* method, GVariant* parameters,
                         std::chrono::milliseconds limit, const char* what);
  std::string nextToken();
  std::string requestPath(const std::string& token) const;

  GMainContextHandle context_;  // where this session's signals are dispatched
  GDBusConnectionHandle connection_;
  std::string sender_;  // our unique bus name as the portal writes it in paths
  std::string sessionPath_;
  std::optional<SignalSubscription> closedSubscription_;
  bool closed_ = false;  // set by the Closed signal, on the thread that polls
  std::atomic<bool> cancelled_{false};
  unsigned tokenCounter_ = 0;
};

}  // namespace vorlet
