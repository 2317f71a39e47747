#pragma once
#include <memory>

#include "platform/WindowList.hpp"
#include "platform/linux/x11/X11SharedConnection.hpp"

namespace vorlet {

// The window server's window list built from the top-level X windows, asked
// on the shared query connection.
class X11WindowList : public WindowList {
 public:
  explicit X11WindowList(std::shared_ptr<X11SharedConnection> connection) : connection_(std::move(connection)) {}

  std::optional<std::vector<WindowInfo>> copyWindowInfo(uint32_t options, int64_t relativeToWindow) override;

 private:
  std::shared_ptr<X11SharedConnection> connection_;
};

}  // namespace vorlet
