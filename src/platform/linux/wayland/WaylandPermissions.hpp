#pragma once
#include <memory>

#include "platform/Permissions.hpp"

namespace vorlet {

class ScreenCastAccess;

// Permissions on a Wayland session. Screen capture: a grant of the
// desktop's ScreenCast portal is known (its restore token is stored);
// asking runs the portal's dialog and stores the new token. Input: never
// trusted, since Wayland gives no program the input of others.
class WaylandPermissions : public Permissions {
 public:
  explicit WaylandPermissions(std::shared_ptr<ScreenCastAccess> access) : access_(std::move(access)) {}

  bool preflightScreenCaptureAccess() override;
  bool requestScreenCaptureAccess() override;
  bool isProcessTrusted(bool /*prompt: nothing to ask*/) override { return false; }

 private:
  const std::shared_ptr<ScreenCastAccess> access_;
};

}  // namespace vorlet
