#pragma once
#include <memory>

#include "platform/CaptureStream.hpp"
#include "platform/linux/x11/X11SharedConnection.hpp"

namespace vorlet {

// Displays (RandR monitors) and top-level client windows of the X server, in
// points, asked on the shared query connection.
class X11ShareableContent : public ShareableContent {
 public:
  explicit X11ShareableContent(std::shared_ptr<X11SharedConnection> connection) : connection_(std::move(connection)) {}
  ShareableContentSnapshot current() override;

 private:
  std::shared_ptr<X11SharedConnection> connection_;
};

}  // namespace vorlet
