#pragma once
// Strict decoders of the records the agent only writes (replies, devices,
// activity events, metadata): the tests read back what it wrote. They fail
// like the request decoders, naming the key path.
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "json/JsonFields.hpp"
#include "json/JsonRecords.hpp"
#include "protocol/Messages.hpp"
#include "records/ActivityEvents.hpp"
#include "records/Device.hpp"
#include "records/RecordingMetadata.hpp"

namespace vorlet {

// An enumeration's text, as its JSON writer gives it.
template <typename Enum>
  requires std::is_enum_v<Enum>
std::string rawValue(Enum value) {
  return nlohmann::json(value).get<std::string>();
}

// Only one of the enumeration's texts; the JSON library's own reading would
// take any other text for the first case.
template <typename Enum>
  requires std::is_enum_v<Enum>
void decodeJson(const nlohmann::json& value, const std::string& path, Enum& out) {
  std::string text;
  decodeJson(value, path, text);
  out = nlohmann::json(text).get<Enum>();
  if (rawValue(out) != text) throwInvalidValue(path, text);
}

VORLET_JSON_DECODER(Device, type, name, id, isConnected, isDefault)

VORLET_JSON_DECODER(GetDevicesResponse, type, devices)
VORLET_JSON_DECODER(GetMobileDevicesResponse, type, devices)
VORLET_JSON_DECODER(ScreenshotMessage, type, name, x, y)
VORLET_JSON_DECODER(ErrorMessage, type, error)
VORLET_JSON_DECODER(GenericErrorMessage, type, error)

VORLET_JSON_DECODER(KeystrokeEvent, type, timestamp, redacted, isARepeat, keyCode, characters, modifierFlags)
VORLET_JSON_DECODER(MouseMoveEvent, type, x, y, deltaX, deltaY, timestamp)
VORLET_JSON_DECODER(MouseDragEvent, type, x, y, deltaX, deltaY, timestamp)
VORLET_JSON_DECODER(MouseClickEvent, type, x, y, timestamp)
VORLET_JSON_DECODER(ScrollWheelEvent, type, x, y, phase, timestamp)

VORLET_JSON_DECODER(RecordArea, x, y, width, height)
VORLET_JSON_DECODER(ScreenMeta, id, x, y, width, height, backingScaleFactor)
VORLET_JSON_DECODER(ScreenRecorderMeta, startTimestamp, startUptime, endUptime, cameraStartUptime, cameraEndUptime,
                    screens, recordScreen, recordArea, recordKind, hasAudio, hasCamera, platform)
VORLET_JSON_DECODER(DeviceRecorderMeta, startTimestamp, startUptime, endUptime, deviceId, deviceName,
                    cameraStartUptime, cameraEndUptime, recordArea, recordKind, hasAudio, hasCamera, platform)

}  // namespace vorlet
