#include "platform/linux/wayland/WaylandCaptureStreams.hpp"

#include "platform/linux/wayland/WaylandCaptureStream.hpp"

namespace vorlet {

std::shared_ptr<CaptureStream> WaylandCaptureStreams::create(const ContentFilter& filter,
                                                             const StreamConfiguration& config,
                                                             std::shared_ptr<StreamDelegate> delegate) {
  return std::make_shared<WaylandCaptureStream>(access_, filter, config, std::move(delegate));
}

}  // namespace vorlet
