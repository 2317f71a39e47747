/*
 * Lists cameras and microphones as a JSON array on standard output. getDevices makes one discovery
 * request through the platform's capture devices, keeps the entries whose device-type string maps
 * to video or audio, and marks those that match the default camera or default microphone.
 * deviceListText and printDevices are public so the mobile-device command can print its own list
 * in the same format.
 */
#include "commands/GetDevicesCommand.hpp"

#include <cstdio>

namespace vorlet {

namespace {

// Any device-type string not listed here gives no type, and getDevices then skips that entry.
std::optional<DeviceType> deviceTypeFor(const std::string& captureDeviceType) {
  if (captureDeviceType == kDeviceTypeBuiltInWideAngleCamera || captureDeviceType == kDeviceTypeContinuityCamera ||
      captureDeviceType == kDeviceTypeExternal) {
    return DeviceType::video;
  }
  if (captureDeviceType == kDeviceTypeMicrophone || captureDeviceType == kDeviceTypeBuiltInMicrophone) {
    return DeviceType::audio;
  }
  return std::nullopt;
}

}  // namespace

std::vector<Device> GetDevicesCommand::getDevices(Platform& platform) {
  std::vector<Device> devices;
  // Without a capture-device service the list is empty, but it is still printed.
  if (!platform.captureDevices) return devices;
  CaptureDevices& captureDevices = *platform.captureDevices;
  const auto found = captureDevices.discover({kDeviceTypeBuiltInWideAngleCamera, kDeviceTypeContinuityCamera,
                                              kDeviceTypeExternal, kDeviceTypeMicrophone},
                                             std::nullopt);
  const auto defaultVideo = captureDevices.defaultDevice(CaptureMediaType::video);
  const auto defaultAudio = captureDevices.defaultDevice(CaptureMediaType::audio);
  for (const auto& info : found) {
    auto type = deviceTypeFor(info.deviceType);
    if (!type) continue;
    Device device;
    device.type = *type;
    device.name = info.localizedName;
    device.id = info.uniqueID;
    device.isConnected = info.isConnected;
    // One flag covers both media kinds: a device counts as default when it matches either the
    // default video device or the default audio device.
    device.isDefault = (defaultVideo && info.uniqueID == defaultVideo->uniqueID) ||
                       (defaultAudio && info.uniqueID == defaultAudio->uniqueID);
    devices.push_back(std::move(device));
  }
  return devices;
}

void GetDevicesCommand::run(Platform& platform) { printDevices(getDevices(platform)); }

std::string GetDevicesCommand::deviceListText(const std::vector<Device>& devices) {
  // Names come from drivers and sound servers; bytes that are not UTF-8 are
  // replaced rather than failing the whole listing.
  return toJson(devices).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

void GetDevicesCommand::printDevices(const std::vector<Device>& devices) {
  const std::string text = deviceListText(devices);
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed right away so the listing reaches the reader even if the process ends without flushing
  // its streams.
  std::fflush(stdout);
}

}  // namespace vorlet
