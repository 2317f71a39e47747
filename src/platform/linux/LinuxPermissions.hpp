#pragma once
#include <memory>

#include "platform/Permissions.hpp"
#include "platform/linux/x11/X11SharedConnection.hpp"

namespace vorlet {

// X11 has no permission prompts. Screen capture is allowed when the display
// opens and its root window shows the screen and can be read (not
// XWayland's: X11ScreenSource); input can be observed when
// the XInput 2 extension is there. Without a display both answers are no.
class LinuxPermissions : public Permissions {
 public:
  explicit LinuxPermissions(std::shared_ptr<X11SharedConnection> connection);

  bool preflightScreenCaptureAccess() override;
  bool requestScreenCaptureAccess() override;
  bool isProcessTrusted(bool prompt) override;

 private:
  std::shared_ptr<X11SharedConnection> connection_;
};

}  // namespace vorlet
