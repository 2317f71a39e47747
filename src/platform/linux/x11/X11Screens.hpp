#pragma once
#include <memory>

#include "platform/Screens.hpp"
#include "platform/linux/x11/X11SharedConnection.hpp"

namespace vorlet {

// The screen list from RandR monitors, asked on the shared query
// connection. Once the server is gone, the list it last gave stands for it.
class X11Screens : public Screens {
 public:
  explicit X11Screens(std::shared_ptr<X11SharedConnection> connection) : connection_(std::move(connection)) {}

  std::vector<Screen> screens() override;
  std::optional<Screen> mainScreen() override;
  std::optional<Point> mouseLocation() override;

 private:
  std::shared_ptr<X11SharedConnection> connection_;
  std::vector<Screen> lastKnown_;  // guarded by the connection's lock()
};

}  // namespace vorlet
