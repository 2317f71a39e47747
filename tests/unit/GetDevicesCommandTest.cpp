/*
 * Checks GetDevicesCommand: getDevices turns the capture devices a Platform offers into Device
 * entries, and deviceListText prints such entries as JSON. Fixture places a
 * SyntheticCaptureDevices list in platform.captureDevices, and device builds its entries. The
 * tests cover which device types are listed and in what order, how isDefault is set from the
 * default video and audio ids, and the printed text and its escaping. They also cover a Platform
 * with no device service.
 */
#include "commands/GetDevicesCommand.hpp"

#include <gtest/gtest.h>

#include "SyntheticCaptureDevices.hpp"

namespace vorlet {
namespace {

// Builds a connected device with the given type and a single media type, video unless another is
// passed.
std::shared_ptr<SyntheticCaptureDevice> device(const char* type, std::string name, std::string id,
                                               CaptureMediaType media = CaptureMediaType::video) {
  return std::make_shared<SyntheticCaptureDevice>(
      CaptureDeviceInfo{type, std::move(name), std::move(id), true, {media}}, std::nullopt, std::nullopt);
}

// Puts the synthetic list into platform.captureDevices, which getDevices reads.
struct Fixture {
  std::shared_ptr<SyntheticCaptureDevices> devices = std::make_shared<SyntheticCaptureDevices>();
  Platform platform;
  Fixture() { platform.captureDevices = devices; }
};

// Microphones become audio, and external, continuity and built-in wide-angle cameras become video.
// The desk-view type and kDeviceTypeBuiltInMicrophone are left out. Discovery order and duplicate
// entries are kept.
TEST(GetDevicesCommand, ListsCamerasAndMicrophonesInDiscoveryOrderSkippingOtherTypes) {
  Fixture f;
  f.devices->add(device(kDeviceTypeMicrophone, "Mic", "mic-1", CaptureMediaType::audio));
  f.devices->add(device(kDeviceTypeExternal, "USB Cam", "usb-1"));
  f.devices->add(device("AVCaptureDeviceTypeDeskViewCamera", "Desk", "desk-1"));
  f.devices->add(device(kDeviceTypeContinuityCamera, "Phone Cam", "cont-1"));
  f.devices->add(device(kDeviceTypeBuiltInWideAngleCamera, "Built-in", "cam-1"));
  f.devices->add(device(kDeviceTypeBuiltInMicrophone, "Old Mic", "oldmic-1", CaptureMediaType::audio));
  f.devices->add(device(kDeviceTypeExternal, "USB Cam", "usb-1"));  // duplicates are kept

  auto list = GetDevicesCommand::getDevices(f.platform);
  std::vector<std::pair<DeviceType, std::string>> got;
  for (const auto& d : list) got.emplace_back(d.type, d.id);
  std::vector<std::pair<DeviceType, std::string>> want{{DeviceType::audio, "mic-1"},
                                                       {DeviceType::video, "usb-1"},
                                                       {DeviceType::video, "cont-1"},
                                                       {DeviceType::video, "cam-1"},
                                                       {DeviceType::video, "usb-1"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(list[1].name, "USB Cam");
  EXPECT_TRUE(list[1].isConnected);
}

// isDefault is true when a device's id equals either the default video id or the default audio id,
// whatever the device's own type. A default naming the removed device marks nothing.
TEST(GetDevicesCommand, DefaultFlagFollowsTheDefaultVideoOrAudioIdentifier) {
  struct Case {
    std::optional<std::string> defaultVideo, defaultAudio;
    std::vector<bool> flags;  // camera, usb camera, mic
  };
  const Case cases[] = {
      {"cam", "mic", {true, false, true}},
      {"usb", std::nullopt, {false, true, false}},   // no default audio: video only
      {std::nullopt, "mic", {false, false, true}},
      {std::nullopt, std::nullopt, {false, false, false}},
      {"gone", "gone-too", {false, false, false}},   // defaults that are not listed
      {std::nullopt, "cam", {true, false, false}},   // the device's own type is not looked at
  };
  for (const auto& c : cases) {
    Fixture f;
    f.devices->add(device(kDeviceTypeBuiltInWideAngleCamera, "Cam", "cam"));
    f.devices->add(device(kDeviceTypeExternal, "USB", "usb"));
    f.devices->add(device(kDeviceTypeMicrophone, "Mic", "mic", CaptureMediaType::audio));
    f.devices->add(device(kDeviceTypeMicrophone, "Elsewhere", "gone", CaptureMediaType::audio));
    f.devices->remove("gone");
    f.devices->setDefault(CaptureMediaType::video, c.defaultVideo);
    f.devices->setDefault(CaptureMediaType::audio, c.defaultAudio);
    auto list = GetDevicesCommand::getDevices(f.platform);
    ASSERT_EQ(list.size(), 3u);
    std::vector<bool> flags;
    for (const auto& d : list) flags.push_back(d.isDefault);
    EXPECT_EQ(flags, c.flags) << c.defaultVideo.value_or("-") << " / " << c.defaultAudio.value_or("-");
  }
}

// Output is pretty printed with a two-space indent and keys in the fixed order type, name, id,
// isConnected, isDefault. Non-ASCII text is written as raw UTF-8 and only quote and backslash are
// escaped; an empty list prints "[]\n".
TEST(GetDevicesCommand, PrintsPrettyUtf8JsonWithStandardEscaping) {
  Device d{DeviceType::video, "Cam \"Pro\" \\ Ünïcødé 📷", "id/1", true, false};
  const std::string text = GetDevicesCommand::deviceListText({d});
  EXPECT_EQ(text,
            "[\n"
            "  {\n"
            "    \"type\": \"video\",\n"
            "    \"name\": \"Cam \\\"Pro\\\" \\\\ Ünïcødé 📷\",\n"
            "    \"id\": \"id/1\",\n"
            "    \"isConnected\": true,\n"
            "    \"isDefault\": false\n"
            "  }\n"
            "]\n");
  auto parsed = nlohmann::json::parse(text);
  EXPECT_EQ(parsed[0]["name"], d.name);
  EXPECT_EQ(GetDevicesCommand::deviceListText({}), "[]\n");
}

// An invalid byte in the name does not throw; it is printed as the UTF-8 replacement character.
TEST(GetDevicesCommand, NameThatIsNotUtf8IsPrintedWithAReplacementCharacter) {
  Device d{DeviceType::audio, std::string("Mic \xff"), "m", true, true};
  std::string text;
  ASSERT_NO_THROW(text = GetDevicesCommand::deviceListText({d}));
  EXPECT_NE(text.find("Mic \xEF\xBF\xBD"), std::string::npos);
}

// A Platform whose captureDevices was never set yields an empty list rather than failing.
TEST(GetDevicesCommand, NoDeviceServiceGivesAnEmptyList) {
  Platform platform;
  EXPECT_TRUE(GetDevicesCommand::getDevices(platform).empty());
}

}  // namespace
}  // namespace vorlet
