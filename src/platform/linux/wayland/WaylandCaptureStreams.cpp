/*
 * Chooses the stream for a capture request: a window filter goes to the X streams when there are
 * any, and everything else goes to a portal stream on the shared access.
 */
#include "platform/linux/wayland/WaylandCaptureStreams.hpp"

#include "platform/linux/wayland/WaylandCaptureStream.hpp"

namespace vorlet {

std::shared_ptr<CaptureStream> WaylandCaptureStreams::create(const ContentFilter& filter,
                                                             const StreamConfiguration& config,
                                                             std::shared_ptr<StreamDelegate> delegate) {
  // Without xStreams_, a window filter falls through to the portal stream below.
  if (xStreams_ && std::holds_alternative<ContentFilter::Window>(filter.content)) {
    return xStreams_->create(filter, config, std::move(delegate));
  }
  return std::make_shared<WaylandCaptureStream>(access_, filter, config, std::move(delegate));
}

}  // namespace vorlet
