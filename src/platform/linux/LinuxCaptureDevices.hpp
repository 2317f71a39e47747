#pragma once
#include "platform/CaptureDevices.hpp"

namespace vorlet {

// Cameras and capture cards from V4L2, microphones from PulseAudio. Every
// call looks at the system afresh.
class LinuxCaptureDevices : public CaptureDevices {
 public:
  std::vector<CaptureDeviceInfo> discover(const std::vector<std::string>& deviceTypes,
                                          std::optional<CaptureMediaType> mediaType) override;
  std::optional<CaptureDeviceInfo> defaultDevice(CaptureMediaType mediaType) override;
  std::shared_ptr<CaptureDevice> deviceWithUniqueID(const std::string& uniqueID) override;
  // External devices are always listed on Linux: nothing to switch on.
  void allowScreenCaptureDevices() override {}
};

}  // namespace vorlet
