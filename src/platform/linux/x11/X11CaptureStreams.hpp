/*
 * Declares the X11 capture-stream factory, which keeps one optional display name, empty by
 * default, and passes it to every stream it creates.
 */
#pragma once
#include <optional>
#include <string>

#include "platform/CaptureStream.hpp"

namespace vorlet {

class X11CaptureStreams : public CaptureStreams {
 public:
  explicit X11CaptureStreams(std::optional<std::string> displayName = std::nullopt);
  std::shared_ptr<CaptureStream> create(const ContentFilter& filter, const StreamConfiguration& config,
                                        std::shared_ptr<StreamDelegate> delegate) override;

 private:
  const std::optional<std::string> displayName_;
};

}  // namespace vorlet
