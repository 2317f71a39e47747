#pragma once
#include <memory>

#include "platform/WindowList.hpp"
#include "platform/linux/x11/X11Connection.hpp"

namespace vorlet {

// The window server's window list built from the top-level X windows, on a
// connection of its own.
class X11WindowList : public WindowList {
 public:
  explicit X11WindowList(std::unique_ptr<X11Connection> connection) : connection_(std::move(connection)) {}

  std::optional<std::vector<WindowInfo>> copyWindowInfo(uint32_t options, int64_t relativeToWindow) override;

 private:
  std::unique_ptr<X11Connection> connection_;
};

}  // namespace vorlet
