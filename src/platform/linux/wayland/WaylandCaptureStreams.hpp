#pragma once
#include <memory>

#include "platform/CaptureStream.hpp"

namespace vorlet {

class ScreenCastAccess;

// Capture streams through the desktop's ScreenCast portal, all on one
// ScreenCastAccess (so a grant serves every recording of the process).
class WaylandCaptureStreams : public CaptureStreams {
 public:
  explicit WaylandCaptureStreams(std::shared_ptr<ScreenCastAccess> access) : access_(std::move(access)) {}
  std::shared_ptr<CaptureStream> create(const ContentFilter& filter, const StreamConfiguration& config,
                                        std::shared_ptr<StreamDelegate> delegate) override;

 private:
  const std::shared_ptr<ScreenCastAccess> access_;
};

}  // namespace vorlet
