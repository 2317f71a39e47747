/*
 * Lists the video capture devices. It scans /dev for nodes named "video" plus a number and sorts
 * them by that number. Each node is opened and queried with VIDIOC_QUERYCAP, and only nodes that
 * can capture video are kept. For each it records the card name, whether it sits on USB, a stable
 * ID and whether its USB device also takes sound. The helpers keep no state, and each descriptor
 * closes when its owner leaves scope.
 */
#include "platform/linux/v4l2/V4L2Cameras.hpp"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace vorlet {

namespace fs = std::filesystem;

namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The kernel's fixed-size name arrays need not end in a terminator, so strnlen keeps the copy
// within `size`.
std::string text(const __u8* bytes, size_t size) {
  const char* begin = reinterpret_cast<const char*>(bytes);
  return std::string(begin, strnlen(begin, size));
}

std::string readLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Compares canonical paths, since by-id entries are links. Several links to one node give the
// alphabetically first, so the ID is the same on every run; it is empty on any error or when
// nothing matches.
std::string byIdName(const fs::path& node) {
  std::error_code ec;
  const fs::path target = fs::canonical(node, ec);
  if (ec) return {};
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator("/dev/v4l/by-id", ec)) {
    std::error_code linkError;
    if (fs::canonical(entry.path(), linkError) == target && !linkError) {
      names.push_back(entry.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names.empty() ? std::string() : names.front();
}

// The node's USB device has an audio-class interface (class 01), as capture
// cards that take picture and sound over one cable do.
bool usbDeviceCapturesSound(const std::string& nodeName) {
  std::error_code ec;
  fs::path interface = fs::canonical(fs::path("/sys/class/video4linux") / nodeName / "device", ec);
  if (ec) return false;
  // The node's device link leads to a USB interface; its parent is the USB device, which idVendor
  // confirms.
  fs::path usbDevice = interface.parent_path();
  if (!fs::exists(usbDevice / "idVendor", ec)) return false;
  for (const auto& entry : fs::directory_iterator(usbDevice, ec)) {
    if (readLine(entry.path() / "bInterfaceClass") == "01") return true;
  }
  return false;
}

int nodeNumber(const std::string& name) {
  try {
    // Skips the five letters of "video": "video12" gives 12, while "video" makes stoi throw and
    // gives -1, which filters the node out.
    return std::stoi(name.substr(5));
  } catch (...) {
    return -1;
  }
}

}  // namespace

std::vector<V4L2Camera> listV4L2Cameras() {
  std::vector<std::string> nodes;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/dev", ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("video", 0) == 0 && nodeNumber(name) >= 0) nodes.push_back(name);
  }
  // Numeric order puts video10 after video2, where string order would not.
  std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return nodeNumber(a) < nodeNumber(b); });

  std::vector<V4L2Camera> cameras;
  for (const auto& name : nodes) {
    const std::string path = "/dev/" + name;
    FileDescriptor fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) continue;
    v4l2_capability cap{};
    if (::ioctl(fd.get(), VIDIOC_QUERYCAP, &cap) < 0) continue;
    // With V4L2_CAP_DEVICE_CAPS, device_caps describes this node alone, and capabilities the whole
    // device.
    const __u32 caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE)) continue;

    V4L2Camera camera;
    camera.path = path;
    camera.card = text(cap.card, sizeof cap.card);
    const std::string busInfo = text(cap.bus_info, sizeof cap.bus_info);
    camera.onUsb = busInfo.rfind("usb-", 0) == 0;
    camera.uniqueID = byIdName(path);
    // Without a by-id link, bus info plus card name serves as the ID.
    if (camera.uniqueID.empty()) camera.uniqueID = busInfo + ":" + camera.card;
    camera.hasSoundFunction = camera.onUsb && usbDeviceCapturesSound(name);
    cameras.push_back(std::move(camera));
  }
  return cameras;
}

}  // namespace vorlet
