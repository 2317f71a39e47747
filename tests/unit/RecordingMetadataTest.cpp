/*
 * Tests that writeMetadata turns screen and device recording records into pretty-printed JSON with
 * keys in alphabetical order at every level and exactly one trailing newline, and that
 * decodeRecord reads that text back into an equal record. The fixture gives each test a temporary
 * folder and one metadata.json path; each test writes, reads the file back with fileContents, then
 * checks its text, its exact bytes or its decoded value. Further cases cover overwriting a longer
 * file, a non-finite time that leaves an empty file and a line on standard error, a missing folder
 * that throws, and decoding errors for absent or wrongly typed keys.
 */
#include <gtest/gtest.h>

#include <limits>

#include "RecordDecoders.hpp"
#include "TempFolder.hpp"
#include "json/JsonFields.hpp"
#include "records/RecordingMetadata.hpp"

using namespace vorlet;
using nlohmann::json;

namespace {

// Returns those keys that appear quoted in the text, ordered by where each first appears; keys not
// found are dropped. Pairs sort on position first, so for text {"b":1,"a":2} and keys {a, b} the
// result is {b, a}. Only the first match counts, so pass only keys whose first occurrence is the
// top-level one.
std::vector<std::string> keysInFileOrder(const std::string& text, const std::vector<std::string>& keys) {
  std::vector<std::pair<size_t, std::string>> found;
  for (const auto& key : keys) {
    auto at = text.find("\"" + key + "\"");
    if (at != std::string::npos) found.emplace_back(at, key);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> order;
  for (auto& f : found) order.push_back(f.second);
  return order;
}

ScreenRecorderMeta screenMeta() {
  // The two empty optionals hold no camera times, so the first test expects neither a camera key
  // nor a null in the file. Tests compare against a fresh call, so these values must stay fixed.
  return ScreenRecorderMeta{1765880000.25, 100.5, 160.75, std::nullopt, std::nullopt,
                            {ScreenMeta{1, 0, 0, 1920, 1080, 2}, ScreenMeta{2, 1920, 0, 1280, 1024, 1}},
                            2, RecordArea{10, 20, 640, 480}, "interactive", true, false, kMetadataPlatform};
}

class RecordingMetadataTest : public ::testing::Test {
 protected:
  std::string file() const { return folder_.file("metadata.json"); }
  // folder_ is declared before dir_ so that it is built first; dir_ is initialised from it.
  TempFolder folder_{"vorlet-metadata"};
  const std::string dir_ = folder_.path();
};

}  // namespace

TEST_F(RecordingMetadataTest, ScreenMetaWithoutCameraHasNoCameraKeys) {
  writeMetadata(file(), screenMeta());
  const std::string text = fileContents(file());
  EXPECT_EQ(text.find("camera"), std::string::npos);
  EXPECT_EQ(text.find("null"), std::string::npos);
  // Together with the next check this requires exactly one newline at the end, not zero and not a
  // blank line.
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text[text.size() - 2], '\n');
  // A newline before the last character means the JSON spans several lines.
  EXPECT_NE(text.find('\n'), text.size() - 1) << "pretty-printed";
  EXPECT_EQ(keysInFileOrder(text, {"startUptime", "startTimestamp", "screens", "recordScreen", "recordKind",
                                   "recordArea", "platform", "hasCamera", "hasAudio", "endUptime"}),
            (std::vector<std::string>{"endUptime", "hasAudio", "hasCamera", "platform", "recordArea", "recordKind",
                                      "recordScreen", "screens", "startTimestamp", "startUptime"}));
  // Sorting applies inside each screen object too: backingScaleFactor must come before id.
  EXPECT_LT(text.find("\"backingScaleFactor\""), text.find("\"id\""));
  EXPECT_EQ(decodeRecord<ScreenRecorderMeta>(parseJson(text)), screenMeta());
  EXPECT_EQ(json::parse(text).at("platform"), "linux");
}

TEST_F(RecordingMetadataTest, DeviceMetaWithCameraRoundTripsInSortedOrder) {
  // A startUptime of 1.0 / 3 has no short decimal form; the fixed-text test expects all 16 digits,
  // 0.3333333333333333, so precision is kept.
  DeviceRecorderMeta meta{1765880000.5, 1.0 / 3, 99.125, "dev-1", "Phone", 2.5, 98.0,
                          RecordArea{0, 0, 1170, 2532}, "video", false, true, kMetadataPlatform};
  writeMetadata(file(), meta);
  const std::string text = fileContents(file());
  EXPECT_EQ(keysInFileOrder(text, {"startUptime", "startTimestamp", "recordKind", "recordArea", "platform",
                                   "hasCamera", "hasAudio", "endUptime", "deviceName", "deviceId",
                                   "cameraStartUptime", "cameraEndUptime"}),
            (std::vector<std::string>{"cameraEndUptime", "cameraStartUptime", "deviceId", "deviceName", "endUptime",
                                      "hasAudio", "hasCamera", "platform", "recordArea", "recordKind",
                                      "startTimestamp", "startUptime"}));
  EXPECT_EQ(decodeRecord<DeviceRecorderMeta>(parseJson(text)), meta);
}

TEST_F(RecordingMetadataTest, FilesHoldTheirFixedText) {
  writeMetadata(file(), screenMeta());
  // The exact text pins two-space indentation, ": " separators, integer recordArea values without
  // a decimal part, and screen geometry written with ".0".
  EXPECT_EQ(fileContents(file()), R"({
  "endUptime": 160.75,
  "hasAudio": true,
  "hasCamera": false,
  "platform": "linux",
  "recordArea": {
    "height": 480,
    "width": 640,
    "x": 10,
    "y": 20
  },
  "recordKind": "interactive",
  "recordScreen": 2,
  "screens": [
    {
      "backingScaleFactor": 2.0,
      "height": 1080.0,
      "id": 1,
      "width": 1920.0,
      "x": 0.0,
      "y": 0.0
    },
    {
      "backingScaleFactor": 1.0,
      "height": 1024.0,
      "id": 2,
      "width": 1280.0,
      "x": 1920.0,
      "y": 0.0
    }
  ],
  "startTimestamp": 1765880000.25,
  "startUptime": 100.5
}
)");
  writeMetadata(file(), DeviceRecorderMeta{1765880000.5, 1.0 / 3, 99.125, "dev-1", "Phone", 2.5, 98.0,
                                           RecordArea{0, 0, 1170, 2532}, "video", false, true, kMetadataPlatform});
  EXPECT_EQ(fileContents(file()), R"({
  "cameraEndUptime": 98.0,
  "cameraStartUptime": 2.5,
  "deviceId": "dev-1",
  "deviceName": "Phone",
  "endUptime": 99.125,
  "hasAudio": false,
  "hasCamera": true,
  "platform": "linux",
  "recordArea": {
    "height": 2532,
    "width": 1170,
    "x": 0,
    "y": 0
  },
  "recordKind": "video",
  "startTimestamp": 1765880000.5,
  "startUptime": 0.3333333333333333
}
)");
}

TEST_F(RecordingMetadataTest, SecondWriteLeavesOnlyTheNewContent) {
  auto long_meta = screenMeta();
  // Twenty screens make the first file much longer than the second. If the second write did not
  // truncate, leftover bytes after the shorter JSON would break parsing.
  long_meta.screens.resize(20);
  writeMetadata(file(), long_meta);
  auto short_meta = screenMeta();
  short_meta.screens.clear();
  writeMetadata(file(), short_meta);
  const std::string text = fileContents(file());
  EXPECT_EQ(decodeRecord<ScreenRecorderMeta>(parseJson(text)), short_meta);
  // An empty screens list must still be written, as [] on one line, not left out.
  EXPECT_NE(text.find("\"screens\": []"), std::string::npos);
}

TEST_F(RecordingMetadataTest, NonFiniteTimeLeavesAnEmptyFile) {
  auto meta = screenMeta();
  // Infinity has no JSON number form, so the write is expected to fail.
  meta.endUptime = std::numeric_limits<double>::infinity();
  testing::internal::CaptureStderr();
  writeMetadata(file(), meta);
  // rfind with position 0 only matches at the start, so this checks that the captured output
  // begins with the message; the write reports rather than throws.
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Failed to write to file: ", 0), 0u);
  // The failed write still leaves the file existing but empty.
  EXPECT_EQ(fileContents(file()), "");
}

TEST_F(RecordingMetadataTest, MissingFolderFails) {
  // Unlike the non-finite case, a folder that does not exist makes writeMetadata throw
  // std::system_error.
  EXPECT_THROW(writeMetadata(dir_ + "/gone/metadata.json", screenMeta()), std::system_error);
}

TEST(RecordingMetadata, DecodingRequiresEveryKeyButTheCameraTimes) {
  // Starts from the encoded form of a valid record, so exactly one defect is added in each part.
  json value = toJson(screenMeta());
  value.erase("recordArea");
  try {
    decodeRecord<ScreenRecorderMeta>(value);
    ADD_FAILURE();
  } catch (const DecodingError& e) {
    // The message names the first missing key in quotes.
    EXPECT_EQ(std::string(e.what()), "missing key 'recordArea'");
  }
  value = toJson(screenMeta());
  // A number given as the string "2" inside a nested screen entry must be rejected, not converted.
  value["screens"][1]["backingScaleFactor"] = "2";
  EXPECT_THROW(decodeRecord<ScreenRecorderMeta>(value), DecodingError);
}
