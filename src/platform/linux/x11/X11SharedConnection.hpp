#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/linux/x11/X11Connection.hpp"

namespace vorlet {

// A connection that several services share, opened at the first get() and
// kept until this object goes. Its users may run on several threads: each
// holds the connection's lock() for its whole exchange (requests, error
// trap, replies), so none reads another's replies or errors.
//
// A display that cannot be opened is not tried again: the process then goes
// on as one without a display, so a command's answers stay consistent and
// later calls do not each wait for an unreachable server.
class X11SharedConnection {
 public:
  explicit X11SharedConnection(std::optional<std::string> displayName = std::nullopt)
      : displayName_(std::move(displayName)) {}
  X11SharedConnection(const X11SharedConnection&) = delete;
  X11SharedConnection& operator=(const X11SharedConnection&) = delete;

  // Null without a display.
  X11Connection* get();

 private:
  const std::optional<std::string> displayName_;
  std::once_flag openOnce_;
  std::unique_ptr<X11Connection> connection_;  // written once, inside openOnce_
};

}  // namespace vorlet
