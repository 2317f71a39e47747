#pragma once

namespace vorlet {

class Permissions {
 public:
  virtual ~Permissions() = default;
  // May this process record the screen, without asking.
  virtual bool preflightScreenCaptureAccess() = 0;
  // Lets the system ask the user; the answer is advisory.
  virtual bool requestScreenCaptureAccess() = 0;
  // Is this process trusted to observe input; prompt asks the user when not.
  virtual bool isProcessTrusted(bool prompt) = 0;
};

}  // namespace vorlet
