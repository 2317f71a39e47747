#pragma once
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/SampleBuffer.hpp"

namespace vorlet {

// Device types, as discovery names them.
inline constexpr const char* kDeviceTypeBuiltInWideAngleCamera = "AVCaptureDeviceTypeBuiltInWideAngleCamera";
inline constexpr const char* kDeviceTypeContinuityCamera = "AVCaptureDeviceTypeContinuityCamera";
inline constexpr const char* kDeviceTypeExternal = "AVCaptureDeviceTypeExternal";
inline constexpr const char* kDeviceTypeMicrophone = "AVCaptureDeviceTypeMicrophone";
inline constexpr const char* kDeviceTypeBuiltInMicrophone = "AVCaptureDeviceTypeBuiltInMicrophone";

enum class CaptureMediaType { video, audio, muxed };

struct CaptureDeviceInfo {
  std::string deviceType;  // one of the kDeviceType constants
  std::string localizedName;
  std::string uniqueID;
  bool isConnected = true;
  std::vector<CaptureMediaType> mediaTypes;  // what the device carries

  bool carries(CaptureMediaType type) const {
    return std::find(mediaTypes.begin(), mediaTypes.end(), type) != mediaTypes.end();
  }
  // Whether a discovery of these device types, and of devices carrying
  // mediaType when one is given, lists this device.
  bool matches(const std::vector<std::string>& deviceTypes, std::optional<CaptureMediaType> mediaType) const {
    return std::find(deviceTypes.begin(), deviceTypes.end(), deviceType) != deviceTypes.end() &&
           (!mediaType || carries(*mediaType));
  }
};

// A running capture from one device. Buffers are handed to the sink on a
// thread of the source's; the sink must not block for long.
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  virtual void start(std::function<void(const SampleBuffer&)> sink) = 0;
  // Blocks until no further buffer will reach the sink.
  virtual void stop() = 0;
};

// Hints for opening a video source.
struct VideoCaptureRequest {
  std::optional<int> width;  // session preset size, when one is set
  std::optional<int> height;
};

class CaptureDevice {
 public:
  virtual ~CaptureDevice() = default;
  virtual CaptureDeviceInfo info() const = 0;
  // Opens the device for capture. Throws CaptureDeviceError with the
  // system's reason when it cannot be opened (busy, gone, no permission).
  virtual std::unique_ptr<CaptureSource> openVideo(const VideoCaptureRequest& request) = 0;
  virtual std::unique_ptr<CaptureSource> openAudio() = 0;
};

class CaptureDeviceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CaptureDevices {
 public:
  virtual ~CaptureDevices() = default;
  // Devices of the given types (in the order the system lists them), those
  // carrying mediaType when one is given. Never throws.
  virtual std::vector<CaptureDeviceInfo> discover(const std::vector<std::string>& deviceTypes,
                                                  std::optional<CaptureMediaType> mediaType) = 0;
  virtual std::optional<CaptureDeviceInfo> defaultDevice(CaptureMediaType mediaType) = 0;
  // Absent when no device has this unique identifier now.
  virtual std::shared_ptr<CaptureDevice> deviceWithUniqueID(const std::string& uniqueID) = 0;
  // Lets external devices attached by cable appear as capture devices.
  virtual void allowScreenCaptureDevices() = 0;
  // The system audio (what the default output plays) as a sound source, or
  // absent when the system has no sound server. Not listed by discover().
  // Its openAudio() throws CaptureDeviceError saying which output could not
  // be recorded and why.
  virtual std::shared_ptr<CaptureDevice> systemAudioDevice() { return nullptr; }
};

}  // namespace vorlet
