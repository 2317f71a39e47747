/*
 * Lists and opens Linux capture devices: V4L2 cameras, PulseAudio sources with monitor sources
 * left out, and a fixed system-audio device. discover and defaultDevice build CaptureDeviceInfo
 * values from fresh camera listings and from pulseSources, which reuses a Pulse listing finished
 * less than 250 ms earlier, so quick successive queries share one round trip to the server.
 * deviceWithUniqueID matches an ID against the cameras first, then against a new Pulse listing. It
 * wraps the match in a CaptureDevice whose openVideo or openAudio opens the source, or throws
 * CaptureDeviceError for media the device lacks.
 */
#include "platform/linux/LinuxCaptureDevices.hpp"

#include <algorithm>
#include <chrono>

#include "platform/linux/pulse/PulseAudioSources.hpp"
#include "platform/linux/pulse/PulseCaptureSource.hpp"
#include "platform/linux/v4l2/V4L2CaptureSource.hpp"
#include "platform/linux/v4l2/V4L2Cameras.hpp"

namespace vorlet {

namespace {

// Long enough for a busy server, short enough that a stuck one never stalls
// a listing.
constexpr std::chrono::milliseconds kPulseLimit{2000};
// How long after one query another counts as part of the same listing.
constexpr std::chrono::milliseconds kSameListing{250};

// USB cameras count as external and all others as built-in. A camera with a sound function also
// lists muxed, so queries for muxed media can match it.
CaptureDeviceInfo cameraInfo(const V4L2Camera& camera) {
  CaptureDeviceInfo info;
  info.deviceType = camera.onUsb ? kDeviceTypeExternal : kDeviceTypeBuiltInWideAngleCamera;
  info.localizedName = camera.card;
  info.uniqueID = camera.uniqueID;
  info.isConnected = true;
  info.mediaTypes = {CaptureMediaType::video};
  if (camera.hasSoundFunction) info.mediaTypes.push_back(CaptureMediaType::muxed);
  return info;
}

// The Pulse source name is the ID that deviceWithUniqueID compares against.
CaptureDeviceInfo microphoneInfo(const PulseAudioSource& source) {
  return {kDeviceTypeMicrophone, source.description, source.name, true, {CaptureMediaType::audio}};
}

// Exact string match of a requested device type.
bool wants(const std::vector<std::string>& types, const char* type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

class V4L2CaptureDevice : public CaptureDevice {
 public:
  V4L2CaptureDevice(CaptureDeviceInfo info, std::string path) : info_(std::move(info)), path_(std::move(path)) {}
  CaptureDeviceInfo info() const override { return info_; }
  // Opens the device node anew for each request. The path in parentheses tells apart cameras that
  // share a card name.
  std::unique_ptr<CaptureSource> openVideo(const VideoCaptureRequest& request) override {
    return std::make_unique<V4L2CaptureSource>(openV4L2DeviceNode(path_), info_.localizedName + " (" + path_ + ")",
                                               request);
  }
  std::unique_ptr<CaptureSource> openAudio() override {
    // Thrown even when the camera advertises muxed media; its sound is not opened through this
    // device.
    throw CaptureDeviceError(info_.localizedName + " does not capture sound on its own");
  }

 private:
  CaptureDeviceInfo info_;
  std::string path_;
};

class PulseMicrophoneDevice : public CaptureDevice {
 public:
  explicit PulseMicrophoneDevice(CaptureDeviceInfo info) : info_(std::move(info)) {}
  CaptureDeviceInfo info() const override { return info_; }
  std::unique_ptr<CaptureSource> openVideo(const VideoCaptureRequest&) override {
    throw CaptureDeviceError(info_.localizedName + " has no picture");
  }
  std::unique_ptr<CaptureSource> openAudio() override {
    // uniqueID holds the Pulse source name, which selects the source to record.
    return PulseCaptureSource::microphone(info_.uniqueID);
  }

 private:
  CaptureDeviceInfo info_;
};

// Its ID "system-audio" is not offered by discover or deviceWithUniqueID, so this device is
// reached only through systemAudioDevice.
class PulseSystemAudioDevice : public CaptureDevice {
 public:
  CaptureDeviceInfo info() const override {
    return {kDeviceTypeMicrophone, "System audio", "system-audio", true, {CaptureMediaType::audio}};
  }
  std::unique_ptr<CaptureSource> openVideo(const VideoCaptureRequest&) override {
    throw CaptureDeviceError("The system audio has no picture");
  }
  std::unique_ptr<CaptureSource> openAudio() override { return PulseCaptureSource::systemAudio(); }
};

}  // namespace

std::shared_ptr<CaptureDevice> LinuxCaptureDevices::systemAudioDevice() {
  return std::make_shared<PulseSystemAudioDevice>();
}

std::optional<PulseAudioSourceList> LinuxCaptureDevices::pulseSources() {
  // The lock is held across the query, so concurrent callers wait and then reuse its result. A
  // failed query (nullopt) is reused in the same way.
  MutexLock lock(lastPulseQueryMutex_);
  const auto now = std::chrono::steady_clock::now();
  if (lastPulseQueryEnd_ && now - *lastPulseQueryEnd_ < kSameListing) return lastPulseQuery_;
  lastPulseQuery_ = listPulseAudioSources(kPulseLimit);
  // The time is taken after the query returns, so a slow query still gets the full window: a
  // listing ending at t=0 serves calls until t=249 ms.
  lastPulseQueryEnd_ = std::chrono::steady_clock::now();
  return lastPulseQuery_;
}

std::vector<CaptureDeviceInfo> LinuxCaptureDevices::discover(const std::vector<std::string>& deviceTypes,
                                                             std::optional<CaptureMediaType> mediaType) {
  std::vector<CaptureDeviceInfo> found;
  auto keep = [&](CaptureDeviceInfo info) {
    if (info.matches(deviceTypes, mediaType)) found.push_back(std::move(info));
  };
  const bool anyCamera = wants(deviceTypes, kDeviceTypeBuiltInWideAngleCamera) ||
                         wants(deviceTypes, kDeviceTypeExternal);
  // Cameras are listed only when a camera type is asked for and the media is not audio.
  // Microphones only when the media is unspecified or audio. keep() then filters each entry by
  // info.matches.
  if (anyCamera && mediaType != CaptureMediaType::audio) {
    for (const auto& camera : listV4L2Cameras()) keep(cameraInfo(camera));
  }
  const bool anyMicrophone = wants(deviceTypes, kDeviceTypeMicrophone);
  if (anyMicrophone && (!mediaType || mediaType == CaptureMediaType::audio)) {
    if (auto list = pulseSources()) {
      for (const auto& source : list->sources) {
        if (!source.isMonitor) keep(microphoneInfo(source));
      }
    }
  }
  return found;
}

// Video gives the first camera in listing order. Muxed gives nothing. Audio gives the Pulse
// default source, unless that source is a monitor.
std::optional<CaptureDeviceInfo> LinuxCaptureDevices::defaultDevice(CaptureMediaType mediaType) {
  if (mediaType == CaptureMediaType::video) {
    auto cameras = listV4L2Cameras();
    if (cameras.empty()) return std::nullopt;
    return cameraInfo(cameras.front());
  }
  if (mediaType != CaptureMediaType::audio) return std::nullopt;
  auto list = pulseSources();
  if (!list || !list->defaultSourceName) return std::nullopt;
  for (const auto& source : list->sources) {
    // A monitor as default source means there is no default microphone.
    if (source.name == *list->defaultSourceName) {
      if (source.isMonitor) return std::nullopt;
      return microphoneInfo(source);
    }
  }
  return std::nullopt;
}

std::shared_ptr<CaptureDevice> LinuxCaptureDevices::deviceWithUniqueID(const std::string& uniqueID) {
  for (const auto& camera : listV4L2Cameras()) {
    if (camera.uniqueID == uniqueID) return std::make_shared<V4L2CaptureDevice>(cameraInfo(camera), camera.path);
  }
  // Queries Pulse directly, bypassing the short-lived cache, so each lookup sees a fresh listing.
  // An ID that matches nothing yields nullptr.
  if (auto list = listPulseAudioSources(kPulseLimit)) {
    for (const auto& source : list->sources) {
      if (!source.isMonitor && source.name == uniqueID) {
        return std::make_shared<PulseMicrophoneDevice>(microphoneInfo(source));
      }
    }
  }
  return nullptr;
}

}  // namespace vorlet
