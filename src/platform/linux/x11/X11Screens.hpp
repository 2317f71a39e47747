#pragma once
#include <memory>

#include "platform/Screens.hpp"
#include "platform/linux/x11/X11Connection.hpp"

namespace vorlet {

// The screen list from RandR monitors, on a connection of its own. Once the
// server is gone, the list it last gave stands for it.
class X11Screens : public Screens {
 public:
  explicit X11Screens(std::unique_ptr<X11Connection> connection) : connection_(std::move(connection)) {}

  std::vector<Screen> screens() override;
  std::optional<Screen> mainScreen() override;
  std::optional<Point> mouseLocation() override;

 private:
  std::unique_ptr<X11Connection> connection_;
  std::vector<Screen> lastKnown_;  // guarded by connection_->lock()
};

}  // namespace vorlet
