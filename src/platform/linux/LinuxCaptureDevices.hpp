#pragma once
#include <chrono>
#include <mutex>

#include "base/ThreadSafety.hpp"
#include "platform/CaptureDevices.hpp"
#include "platform/linux/pulse/PulseAudioSources.hpp"

namespace vorlet {

// Cameras and capture cards from V4L2, microphones from PulseAudio. Every
// listing looks at the system afresh.
class LinuxCaptureDevices : public CaptureDevices {
 public:
  std::vector<CaptureDeviceInfo> discover(const std::vector<std::string>& deviceTypes,
                                          std::optional<CaptureMediaType> mediaType) override;
  std::optional<CaptureDeviceInfo> defaultDevice(CaptureMediaType mediaType) override;
  std::shared_ptr<CaptureDevice> deviceWithUniqueID(const std::string& uniqueID) override;
  // External devices are always listed on Linux: nothing to switch on.
  void allowScreenCaptureDevices() override {}
  // The monitor of the PulseAudio server's default sink, looked up when it
  // is opened.
  std::shared_ptr<CaptureDevice> systemAudioDevice() override;

 private:
  // The sources and the default source in one query. A listing asks for the
  // devices and then for the defaults; the second ask moments after the first
  // takes the same answer, so a server that never answers costs one time
  // limit, not two.
  std::optional<PulseAudioSourceList> pulseSources();

  Mutex lastPulseQueryMutex_;
  std::optional<PulseAudioSourceList> lastPulseQuery_ GUARDED_BY(lastPulseQueryMutex_);
  std::optional<std::chrono::steady_clock::time_point> lastPulseQueryEnd_ GUARDED_BY(lastPulseQueryMutex_);
};

}  // namespace vorlet
