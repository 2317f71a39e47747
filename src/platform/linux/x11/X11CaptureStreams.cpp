/*
 * Factory that hands each new X11CaptureStream the display name fixed at construction, together
 * with the caller's filter, settings and delegate.
 */
#include "platform/linux/x11/X11CaptureStreams.hpp"

#include "platform/linux/x11/X11CaptureStream.hpp"

namespace vorlet {

X11CaptureStreams::X11CaptureStreams(std::optional<std::string> displayName) : displayName_(std::move(displayName)) {}

std::shared_ptr<CaptureStream> X11CaptureStreams::create(const ContentFilter& filter, const StreamConfiguration& config,
                                                         std::shared_ptr<StreamDelegate> delegate) {
  return std::make_shared<X11CaptureStream>(displayName_, filter, config, std::move(delegate));
}

}  // namespace vorlet
