#pragma once
// Linux-only: the way to a display's pictures on a Wayland session.
#include <chrono>
#include <map>
#include <memory>

#include "base/ThreadSafety.hpp"
#include "platform/linux/wayland/ScreenCastSession.hpp"
#include "platform/linux/wayland/ScreenCastTokenStore.hpp"
#include "platform/linux/wayland/WaylandOutputs.hpp"

namespace vorlet {

// Opens portal sessions of displays, asking the user only where no grant is
// known: a display's stored restore token starts its session without a
// dialog, and each session's new token replaces it. A session opened here is
// kept for the life of the process, so that an interactive agent records
// again and again on the one grant.
class ScreenCastAccess {
 public:
  explicit ScreenCastAccess(std::shared_ptr<ScreenCastTokenStore> tokens,
                            std::chrono::seconds dialogLimit = std::chrono::seconds(120))
      : tokens_(std::move(tokens)), dialogLimit_(dialogLimit) {}

  // A session that shares `display`. Throws std::runtime_error (a
  // PortalError from the portal) with the reason: no portal, refused, the
  // dialog's choice was another display.
  std::shared_ptr<ScreenCastSession> open(const WaylandOutput& display) EXCLUDES(mutex_);
  // Asks the user through the desktop's dialog and keeps the token of the
  // display chosen; where a grant of the main display is kept, the desktop
  // renews it without asking. Throws as open() does.
  void request() EXCLUDES(mutex_);
  // Whether a grant is known for some display.
  bool granted() const { return tokens_->any(); }

 private:
  struct Started {
    std::unique_ptr<PortalScreenCast> portal;
    PortalStream stream;
    std::optional<WaylandOutput> shown;
  };
  // `mustKeep`: a token that cannot be stored is an error, not a stderr line.
  Started start(const std::optional<std::string>& token, bool mustKeep);

  const std::shared_ptr<ScreenCastTokenStore> tokens_;
  const std::chrono::seconds dialogLimit_;
  Mutex mutex_;  // one dialog at a time
  std::map<int64_t, std::shared_ptr<ScreenCastSession>> kept_ GUARDED_BY(mutex_);
};

}  // namespace vorlet
