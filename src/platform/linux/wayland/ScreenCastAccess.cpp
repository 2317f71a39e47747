#include "platform/linux/wayland/ScreenCastAccess.hpp"

#include "io/StderrLine.hpp"

namespace vorlet {

ScreenCastAccess::Started ScreenCastAccess::start(const std::optional<std::string>& token, bool mustKeep) {
  Started started;
  started.portal = std::make_unique<PortalScreenCast>();
  PortalStartResult result = started.portal->start(token, dialogLimit_);
  started.stream = result.streams.front();
  const auto& s = started.stream;
  started.shown = outputShownByStream(readWaylandOutputs(), s.x, s.y, s.width, s.height);
  if (started.shown && !result.restoreToken.empty()) {
    try {
      tokens_->store(started.shown->id, result.restoreToken);
    } catch (const std::runtime_error& error) {
      // The screen is shared all the same; only the next run asks again.
      if (mustKeep) throw;
      writeStderrLine(std::string("Cannot keep the screen sharing grant: ") + error.what());
    }
  }
  return started;
}

std::shared_ptr<ScreenCastSession> ScreenCastAccess::open(const WaylandOutput& display) {
  MutexLock lock(mutex_);
  if (auto it = kept_.find(display.id); it != kept_.end()) {
    if (!it->second->closed()) return it->second;
    kept_.erase(it);
  }
  Started started = start(tokens_->token(display.id), false);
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
  Started started = start(outputs.empty() ? std::nullopt : tokens_->token(outputs.front().id), true);
  if (!started.shown) {
    throw PortalError(PortalError::Kind::failed, "The screen shared through the desktop's dialog is not a known display");
  }
}

}  // namespace vorlet
