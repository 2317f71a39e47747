#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vorlet {

// One plain record per command of the tree, filled from the command line.

struct VorletAgent {};
struct Perms {};
struct Check {};
struct RequestCapture {};
struct RequestA11y {};

struct SelectWindow {
  std::optional<int64_t> ignorePid;  // absent: no process is ignored
};

struct SelectScreen {};

struct GetAppIcon {
  int64_t pid = 0;
};

struct GetDevices {};

struct RecordScreen {
  std::string out;
  int64_t display = 0;
  int64_t x = 0;
  int64_t y = 0;  // bottom edge, points from the display's bottom-left corner
  int64_t width = 0;
  int64_t height = 0;
  std::vector<int64_t> excludeWindow;
  std::string recordKind = "video";
  std::optional<std::string> camera;
  std::optional<std::string> microphone;
};

struct ScreenCaptureBackground {};
struct GetMobileDevices {};

struct RecordDevice {
  std::string out;
  std::string device;
  std::string recordKind = "video";
  std::optional<std::string> camera;
  std::optional<std::string> microphone;
};

struct Interactive {};

using CommandRecord = std::variant<VorletAgent, Perms, Check, RequestCapture, RequestA11y, SelectWindow, SelectScreen,
                                   GetAppIcon, GetDevices, RecordScreen, ScreenCaptureBackground, GetMobileDevices,
                                   RecordDevice, Interactive>;

}  // namespace vorlet
