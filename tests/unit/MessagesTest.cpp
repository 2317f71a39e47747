/*
 * Pins the JSON form of the protocol records. decodeRecord, run over parseJson, must either turn
 * text into an equal record or throw DecodingError with a message naming the first key that
 * failed. toJson(...).dump() must give fixed texts, in a fixed key order, that decode back to
 * equal records. The record-screen cases are built from a shared prefix plus the fields each case
 * varies, so every failure comes from the varied part.
 */
#include <gtest/gtest.h>

#include "RecordDecoders.hpp"
#include "protocol/Messages.hpp"

using namespace vorlet;
using nlohmann::json;

namespace {

// Returns the DecodingError message, or an empty string when decoding succeeds. Parse failures
// land here too, as the 1e400 case shows, because parseJson is called inside the try block.
std::string decodeFailure(const std::string& text) {
  try {
    decodeRecord<RecordScreenRequest>(parseJson(text));
  } catch (const DecodingError& e) {
    return e.what();
  }
  return "";
}

// A complete, valid area object. Cases append it so that only the field under test can fail.
const char* kArea = R"("area":{"x":0,"y":0,"width":640,"height":480})";

// The prefix already ends in a comma and the closing brace is added here, so `fields` must be
// non-empty and must not end with a comma.
std::string screenRequest(const std::string& fields) {
  return R"({"type":"record-screen","outputPath":"/o","recordKind":"video",)" + fields + "}";
}

}  // namespace

TEST(Messages, RecordScreenOptionalFieldsMissingOrNullHoldNoValue) {
  // The first pass leaves every optional key out, and the second sets each one to null. Both must
  // decode to optionals that hold no value.
  for (const std::string& extra :
       {std::string(""), std::string(R"(,"excludeWindow":null,"camera":null,"microphone":null,"systemAudio":null,"targetWindow":null)")}) {
    auto request = decodeRecord<RecordScreenRequest>(parseJson(screenRequest(R"("displayId":1,)" + std::string(kArea) + extra)));
    EXPECT_EQ(request.displayId, 1);
    EXPECT_EQ(request.area, (JsonRect{0, 0, 640, 480}));
    EXPECT_FALSE(request.excludeWindow);
    EXPECT_FALSE(request.camera);
    EXPECT_FALSE(request.microphone);
    EXPECT_FALSE(request.systemAudio);
    EXPECT_FALSE(request.targetWindow);
  }
  // An empty array is a present value, unlike a missing key or null: the optional holds an empty
  // vector.
  auto request = decodeRecord<RecordScreenRequest>(
      parseJson(screenRequest(R"("displayId":1,"excludeWindow":[],)" + std::string(kArea))));
  ASSERT_TRUE(request.excludeWindow);
  EXPECT_TRUE(request.excludeWindow->empty());
}

TEST(Messages, DecodingFailuresNameTheFirstFailingKey) {
  struct Case {
    std::string fields;
    std::string failure;
  };
  const std::string area = kArea;
  // Keys of nested objects are named with a dot, as in area.height, and array elements with an
  // index, as in excludeWindow[1]. A non-integral number is reported as "number", an integral one
  // as "integer".
  const std::vector<Case> cases = {
      {R"("displayId":"1",)" + area, "wrong type for key 'displayId': expected integer, found string"},
      {R"("displayId":1,"area":{"x":0,"y":0,"width":1})", "missing key 'area.height'"},
      {R"("displayId":1,"area":{"x":0,"y":0,"width":1,"height":null})", "null value for key 'area.height'"},
      {R"("displayId":1,"area":[])", "wrong type for key 'area': expected object, found array"},
      {R"("displayId":1.5,)" + area, "wrong type for key 'displayId': expected integer, found number"},
      // Beyond the range of a double the parser itself refuses the number.
      {R"("displayId":1e400,)" + area, "not valid JSON: number overflow parsing '1e400'"},
      {R"("displayId":9223372036854775808,)" + area, "wrong type for key 'displayId': expected integer, found number"},
      {R"("displayId":-9223372036854775809,)" + area, "wrong type for key 'displayId': expected integer, found number"},
      {R"("displayId":4503599627370497.5,)" + area, "wrong type for key 'displayId': expected integer, found number"},
      {R"("displayId":true,)" + area, "wrong type for key 'displayId': expected integer, found boolean"},
      {R"("displayId":1,"excludeWindow":[1,"2"],)" + area, "wrong type for key 'excludeWindow[1]': expected integer, found string"},
      {R"("displayId":1,"systemAudio":1,)" + area, "wrong type for key 'systemAudio': expected boolean, found integer"},
      {R"("displayId":1,"camera":7,)" + area, "wrong type for key 'camera': expected string, found integer"},
  };
  // The case's fields are streamed into the failure output so a failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(decodeFailure(screenRequest(c.fields)), c.failure) << c.fields;
  // outputPath is checked before displayId and area, so these two texts fail on it first. A
  // missing key and a null value give different messages.
  EXPECT_EQ(decodeFailure(R"({"type":"record-screen"})"), "missing key 'outputPath'");
  EXPECT_EQ(decodeFailure(R"({"type":"record-screen","outputPath":null})"), "null value for key 'outputPath'");
}

// Any JSON spelling of a whole number is accepted: a zero fraction, an exponent, or negative zero.
// The value only has to fit in a signed 64-bit integer. "0.0e99999999999" is zero despite its huge
// exponent, and "9.223372036854775807e18" is exactly INT64_MAX.
TEST(Messages, IntegersAcceptWholeNumbersInTheSigned64BitRange) {
  struct Case {
    std::string text;
    int64_t value;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"-0", 0},
      {"1.0", 1},
      {"2e3", 2000},
      {"2.5E1", 25},
      {"-1.000e+2", -100},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9.223372036854775807e18", INT64_MAX},
      {"-9223372036854775808.0", INT64_MIN},
      {"0.0e99999999999", 0},
  };
  for (const auto& c : cases) {
    auto request = decodeRecord<RecordScreenRequest>(parseJson(screenRequest(R"("displayId":)" + c.text + "," + kArea)));
    EXPECT_EQ(request.displayId, c.value) << c.text;
  }
  // Refused: a real fraction, values one past INT64_MAX (written as 9.223372036854775808e18 or
  // 1e19), a fraction below one, and a huge exponent on a non-zero value. Only that some failure
  // occurs is checked here.
  for (const char* bad : {"9223372036854775807.5", "9.223372036854775808e18", "1e19", "1e-1", "0.5", "1e99999999999"}) {
    EXPECT_NE(decodeFailure(screenRequest(R"("displayId":)" + std::string(bad) + "," + kArea)), "") << bad;
  }
}

// recordKind is required in a record-device request, so a request without it must not decode.
TEST(Messages, RecordDeviceRequiresRecordKind) {
  EXPECT_THROW(decodeRecord<RecordDeviceRequest>(parseJson(R"({"type":"record-device","outputPath":"/o","deviceId":"d"})")),
               DecodingError);
}

// Each record goes through encode, dump, parse and decode, and must come back equal. Names with
// escaped quotes and ids with slashes must survive the trip.
TEST(Messages, RecordsRoundTrip) {
  Device camera{DeviceType::video, "Cam", "cam-1", true, false};
  Device phone{DeviceType::mobile, "Phone \"1\"", "ph/1", false, true};
  GetDevicesResponse devices;
  devices.devices = {camera, phone};
  EXPECT_EQ(decodeRecord<GetDevicesResponse>(parseJson(toJson(devices).dump())), devices);
  GetMobileDevicesResponse mobile;
  // An empty device list is still written, as [], rather than left out.
  EXPECT_EQ(toJson(mobile).dump(), R"({"type":"get-mobile-devices","devices":[]})");
  EXPECT_EQ(decodeRecord<GetMobileDevicesResponse>(parseJson(toJson(mobile).dump())), mobile);

  RecordScreenRequest screen;
  screen.outputPath = "/out";
  // Both int64 extremes, a negative area coordinate and every optional set must survive the round
  // trip.
  screen.displayId = INT64_MIN;
  screen.area = {1, -2, 3, 4};
  screen.excludeWindow = std::vector<int64_t>{5, INT64_MAX};
  screen.recordKind = "interactive";
  screen.camera = "c";
  screen.microphone = "m";
  screen.systemAudio = false;
  screen.targetWindow = 9;
  EXPECT_EQ(decodeRecord<RecordScreenRequest>(parseJson(toJson(screen).dump())), screen);

  RecordDeviceRequest device;
  device.outputPath = "/o";
  device.deviceId = "d";
  device.recordKind = "video";
  device.microphone = "m";
  EXPECT_EQ(toJson(device).dump(), R"({"type":"record-device","outputPath":"/o","deviceId":"d","recordKind":"video","microphone":"m"})");
  EXPECT_EQ(decodeRecord<RecordDeviceRequest>(parseJson(toJson(device).dump())), device);

  // makeScreenshotMessage truncates toward zero, so 1.9 becomes 1 and -1.9 becomes -1, not -2.
  auto shot = makeScreenshotMessage("s", 1.9, -1.9);
  EXPECT_EQ(shot.x, 1);
  EXPECT_EQ(shot.y, -1);
  EXPECT_EQ(decodeRecord<ScreenshotMessage>(parseJson(toJson(shot).dump())), shot);
  ErrorMessage error;
  error.error = "boom";
  EXPECT_EQ(decodeRecord<ErrorMessage>(parseJson(toJson(error).dump())), error);
  EXPECT_EQ(decodeRecord<RecordFinishMessage>(parseJson(toJson(RecordFinishMessage{}).dump())), RecordFinishMessage{});
}

// Different records share tags: both ready messages encode as "ready" and both start messages as
// "start", so the tag alone cannot tell these records apart.
TEST(Messages, PayloadlessRepliesHaveOnlyTheirTag) {
  EXPECT_EQ(toJson(MainReadyMessage{}).dump(), R"({"type":"ready"})");
  EXPECT_EQ(toJson(RecordReadyMessage{}).dump(), R"({"type":"ready"})");
  EXPECT_EQ(toJson(RecordStartedMessage{}).dump(), R"({"type":"start"})");
  EXPECT_EQ(toJson(RecordStartMessage{}).dump(), R"({"type":"start"})");
  EXPECT_EQ(toJson(RecordFinishMessage{}).dump(), R"({"type":"finish"})");
  EXPECT_EQ(toJson(PingResponse{}).dump(), R"({"type":"pong"})");
}

// A device error is reported under its path in the list, devices[0]. An unknown type is reported
// with the rejected text quoted.
TEST(Messages, DeviceDecodingRequiresAllKeysAndAKnownType) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":"video","name":"n","id":"i","isConnected":true})", "missing key 'devices[0].isDefault'"},
      {R"({"type":"webcam","name":"n","id":"i","isConnected":true,"isDefault":false})", "invalid value for key 'devices[0].type': 'webcam'"},
      {R"({"type":"audio","name":"n","id":"i","isConnected":"yes","isDefault":false})", "wrong type for key 'devices[0].isConnected': expected boolean, found string"},
  };
  for (const auto& [device, failure] : cases) {
    try {
      decodeRecord<GetDevicesResponse>(parseJson(R"({"type":"get-devices","devices":[)" + device + "]}"));
      // Reaching this line means the malformed device decoded, which the test counts as a failure.
      ADD_FAILURE() << device;
    } catch (const DecodingError& e) {
      EXPECT_EQ(std::string(e.what()), failure);
    }
  }
}

// The texts pin the exact key order. Quotes are escaped, but the two UTF-8 bytes of a non-ASCII
// letter pass through unescaped.
TEST(Messages, RecordsEncodeToFixedTexts) {
  GetDevicesResponse devices;
  devices.devices = {Device{DeviceType::video, "Cam", "cam-1", true, false},
                     Device{DeviceType::audio, "Mic \"2\" \xC3\xA9", "mic/2", false, true}};
  EXPECT_EQ(toJson(devices).dump(),
            R"({"type":"get-devices","devices":[{"type":"video","name":"Cam","id":"cam-1","isConnected":true,"isDefault":false},)"
            R"({"type":"audio","name":"Mic \"2\" )" "\xC3\xA9" R"(","id":"mic/2","isConnected":false,"isDefault":true}]})");
  GetMobileDevicesResponse mobile;
  mobile.devices = {Device{DeviceType::mobile, "Phone", "ph-1", true, false}};
  EXPECT_EQ(toJson(mobile).dump(),
            R"({"type":"get-mobile-devices","devices":[{"type":"mobile","name":"Phone","id":"ph-1","isConnected":true,"isDefault":false}]})");
  // The coordinates are truncated: 100.7 becomes 100 and 200.2 becomes 200.
  EXPECT_EQ(toJson(makeScreenshotMessage("click-1", 100.7, 200.2)).dump(),
            R"({"type":"screenshot","name":"click-1","x":100,"y":200})");
  ErrorMessage error;
  error.error = "Target window not found: 7";
  EXPECT_EQ(toJson(error).dump(), R"({"type":"error","error":"Target window not found: 7"})");
  GenericErrorMessage generic;
  generic.error = "Unknown message";
  EXPECT_EQ(toJson(generic).dump(), R"({"type":"error","error":"Unknown message"})");
  // GenericTypedMessage carries only its tag.
  EXPECT_EQ(toJson(GenericTypedMessage{"stop"}).dump(), R"({"type":"stop"})");
  EXPECT_EQ(toJson(JsonRect{-1, 2, 3, 4}).dump(), R"({"x":-1,"y":2,"width":3,"height":4})");

  RecordScreenRequest screen;
  screen.outputPath = "/out";
  screen.displayId = 3;
  screen.area = {0, 0, 640, 480};
  screen.recordKind = "video";
  // With no optional set, the optional keys are left out entirely, not written as null.
  EXPECT_EQ(toJson(screen).dump(),
            R"({"type":"record-screen","outputPath":"/out","displayId":3,"area":{"x":0,"y":0,"width":640,"height":480},"recordKind":"video"})");
  // Once set, even the empty excludeWindow vector is written as [], and each optional takes its
  // fixed place among the required keys.
  screen.excludeWindow = std::vector<int64_t>{};
  screen.camera = "c";
  screen.microphone = "m";
  screen.systemAudio = true;
  screen.targetWindow = 9;
  EXPECT_EQ(toJson(screen).dump(),
            R"({"type":"record-screen","outputPath":"/out","displayId":3,"area":{"x":0,"y":0,"width":640,"height":480},)"
            R"("excludeWindow":[],"recordKind":"video","camera":"c","microphone":"m","systemAudio":true,"targetWindow":9})");
}
