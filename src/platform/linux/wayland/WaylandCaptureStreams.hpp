#pragma once
#include <memory>

#include "platform/CaptureStream.hpp"

namespace vorlet {

class ScreenCastAccess;

// Capture streams of displays through the desktop's ScreenCast portal, all
// on one ScreenCastAccess (so a grant serves every recording of the
// process); the windows of X clients through `xStreams` (XWayland composes
// them itself).
class WaylandCaptureStreams : public CaptureStreams {
 public:
  WaylandCaptureStreams(std::shared_ptr<ScreenCastAccess> access, std::shared_ptr<CaptureStreams> xStreams)
      : access_(std::move(access)), xStreams_(std::move(xStreams)) {}
  std::shared_ptr<CaptureStream> create(const ContentFilter& filter, const StreamConfiguration& config,
                                        std::shared_ptr<StreamDelegate> delegate) override;

 private:
  const std::shared_ptr<ScreenCastAccess> access_;
  const std::shared_ptr<CaptureStreams> xStreams_;
};

}  // namespace vorlet
