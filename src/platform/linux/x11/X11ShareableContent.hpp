#pragma once
#include <optional>
#include <string>

#include "platform/CaptureStream.hpp"

namespace vorlet {

// Displays (RandR monitors) and top-level client windows of the X server, in
// points. Opens a connection of its own for every snapshot.
class X11ShareableContent : public ShareableContent {
 public:
  explicit X11ShareableContent(std::optional<std::string> displayName = std::nullopt);
  ShareableContentSnapshot current() override;

 private:
  const std::optional<std::string> displayName_;
};

}  // namespace vorlet
