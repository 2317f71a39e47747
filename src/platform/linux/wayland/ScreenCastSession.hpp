#pragma once
// Linux-only: a started screen-cast session of the desktop's portal.
#include <memory>

#include "base/ThreadSafety.hpp"
#include "platform/linux/wayland/PortalScreenCast.hpp"

namespace vorlet {

// One display shared through the portal, for as long as this object lives.
// Capture streams of that display open their PipeWire connections here; the
// portal object is used by one of them at a time.
class ScreenCastSession {
 public:
  ScreenCastSession(std::unique_ptr<PortalScreenCast> portal, PortalStream stream)
      : portal_(std::move(portal)), stream_(stream) {}

  const PortalStream& stream() const { return stream_; }
  // Throws PortalError.
  int openPipeWireRemote() EXCLUDES(mutex_);
  // True once the desktop ended the session (sharing stopped).
  bool closed() EXCLUDES(mutex_);

 private:
  Mutex mutex_;
  const std::unique_ptr<PortalScreenCast> portal_ PT_GUARDED_BY(mutex_);
  const PortalStream stream_;
};

}  // namespace vorlet
