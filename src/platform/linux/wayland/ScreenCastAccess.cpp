#include "platform/linux/wayland/ScreenCastAccess.hpp"

namespace vorlet {

ScreenCastAccess::Started ScreenCastAccess::start(const std::optional<std::string>& token) {
  Started started;
  started.portal = std::make_unique<PortalScreenCast>();
  PortalStartResult result = started.portal->start(token, dialogLimit_);
  started.stream = result.streams.front();
  const auto& s = started.stream;
  started.shown = outputShownByStream(readWaylandOutputs(), s.x, s.y, s.width, s.height);
  if (started.shown && !result.restoreToken.empty()) tokens_->store(started.shown->id, result.restoreToken);
  return started;
}

std::shared_ptr<ScreenCastSession> ScreenCastAccess::open(const WaylandOutput& display) {
  MutexLock lock(mutex_);
  if (auto it = kept_.find(display.id); it != kept_.end()) {
    if (!it->second->closed()) return it->second;
    kept_.erase(it);
  }
  Started started = start(tokens_->token(display.id));
  if (!started.shown || started.shown->id != display.id) {
    throw PortalError(PortalError::Kind::failed,
                      "The screen shared through the desktop's dialog is not display " + std::to_string(display.id));
  }
  auto session = std::make_shared<ScreenCastSession>(std::move(started.portal), started.stream);
  kept_[display.id] = session;
  return session;
}

void ScreenCastAccess::request() {
  MutexLock lock(mutex_);
  // A grant already kept for the main display is renewed without a dialog
  // (the desktop asks again by itself if it forgot it).
  const auto outputs = readWaylandOutputs();
  Started started = start(outputs.empty() ? std::nullopt : tokens_->token(outputs.front().id));
  if (!started.shown) {
    throw PortalError(PortalError::Kind::failed, "The screen shared through the desktop's dialog is not a known display");
  }
}

}  // namespace vorlet
