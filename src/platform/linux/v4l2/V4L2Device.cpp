/*
 * Puts an open device node behind the V4L2Device interface and lists what a capture node offers.
 * openV4L2DeviceNode opens the node non-blocking and hands the descriptor to V4L2DeviceNode, which
 * owns it and closes it on destruction. listV4L2Offers walks the pixel formats, then the sizes of
 * each format, then the intervals at each size, and collects them into the V4L2Offers that
 * chooseV4L2Format chooses from.
 */
#include "platform/linux/v4l2/V4L2Device.hpp"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/CaptureDevices.hpp"

namespace vorlet {

namespace {

class V4L2DeviceNode : public V4L2Device {
 public:
  V4L2DeviceNode(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~V4L2DeviceNode() override { ::close(fd_); }
  V4L2DeviceNode(const V4L2DeviceNode&) = delete;
  V4L2DeviceNode& operator=(const V4L2DeviceNode&) = delete;

  std::string path() const override { return path_; }
  int pollDescriptor() const override { return fd_; }
  // An ioctl interrupted by a signal is retried, so callers see -1 only for a real failure. In
  // that case errno comes from the last attempt.
  int control(unsigned long request, void* argument) override {
    int rc;
    do {
      rc = ::ioctl(fd_, request, argument);
    } while (rc < 0 && errno == EINTR);
    return rc;
  }
  // MAP_SHARED makes the frames the driver writes visible through the returned address.
  void* map(size_t length, off_t offset) override {
    return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, offset);
  }
  void unmap(void* address, size_t length) override { ::munmap(address, length); }

 private:
  const std::string path_;
  const int fd_;
};

std::vector<V4L2Interval> listIntervals(V4L2Device& device, uint32_t pixelFormat, int width, int height) {
  std::vector<V4L2Interval> intervals;
  v4l2_frmivalenum e{};
  e.pixel_format = pixelFormat;
  e.width = static_cast<uint32_t>(width);
  e.height = static_cast<uint32_t>(height);
  // A device that lists without end is cut off: no real one has this many.
  for (e.index = 0; e.index < 64 && device.control(VIDIOC_ENUM_FRAMEINTERVALS, &e) == 0; ++e.index) {
    // A discrete entry is one interval, and the loop goes on to the next index.
    if (e.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      intervals.push_back({e.discrete.numerator, e.discrete.denominator});
      continue;
    }
    // A stepwise or continuous range is reported once, at index 0, so the break below ends
    // enumeration after recording it.
    const V4L2Interval shortest{e.stepwise.min.numerator, e.stepwise.min.denominator};
    const V4L2Interval longest{e.stepwise.max.numerator, e.stepwise.max.denominator};
    intervals.push_back(shortest);
    intervals.push_back(longest);
    const V4L2Interval wanted{1, static_cast<uint32_t>(kV4L2WantedFramesPerSecond)};
    // Example: for a range from 1/60 s to 1/5 s, 0.0167 ≤ 0.0333 ≤ 0.2 holds, so 1/30 is added as
    // a third entry.
    if (shortest.seconds() <= wanted.seconds() && wanted.seconds() <= longest.seconds()) intervals.push_back(wanted);
    break;
  }
  return intervals;
}

}  // namespace

std::unique_ptr<V4L2Device> openV4L2DeviceNode(const std::string& path) {
  // O_NONBLOCK makes DQBUF return EAGAIN instead of blocking the capture thread.
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw CaptureDeviceError("Cannot open " + path + ": " + std::strerror(errno));
  return std::make_unique<V4L2DeviceNode>(path, fd);
}

V4L2Offers listV4L2Offers(V4L2Device& device, int askedWidth, int askedHeight) {
  V4L2Offers offers;
  v4l2_format current{};
  current.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // If G_FMT fails, the current size stays 0×0.
  if (device.control(VIDIOC_G_FMT, &current) == 0) {
    offers.currentWidth = static_cast<int>(current.fmt.pix.width);
    offers.currentHeight = static_cast<int>(current.fmt.pix.height);
  }
  v4l2_fmtdesc description{};
  description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // Enumeration stops at the first index the driver refuses, or at 64.
  for (description.index = 0; description.index < 64 && device.control(VIDIOC_ENUM_FMT, &description) == 0;
       ++description.index) {
    V4L2FormatOffer format;
    format.pixelFormat = description.pixelformat;
    v4l2_frmsizeenum size{};
    size.pixel_format = description.pixelformat;
    for (size.index = 0; size.index < 256 && device.control(VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index) {
      if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        const int w = static_cast<int>(size.discrete.width), h = static_cast<int>(size.discrete.height);
        format.sizes.push_back({w, h, listIntervals(device, format.pixelFormat, w, h)});
        continue;
      }
      const auto& s = size.stepwise;
      std::vector<std::pair<int, int>> candidates{{static_cast<int>(s.min_width), static_cast<int>(s.min_height)},
                                                  {static_cast<int>(s.max_width), static_cast<int>(s.max_height)}};
      // The bounds are checked first, so with && short-circuiting, the unsigned differences below
      // are never taken from a width or height under the minimum. Example: a minimum of 160×120,
      // step 16×8 and an asked 1280×720 give 1120 % 16 = 0 and 600 % 8 = 0, so the asked size
      // fits.
      const bool fits = askedWidth >= static_cast<int>(s.min_width) && askedWidth <= static_cast<int>(s.max_width) &&
                        askedHeight >= static_cast<int>(s.min_height) &&
                        askedHeight <= static_cast<int>(s.max_height) &&
                        (s.step_width <= 1 || (askedWidth - s.min_width) % s.step_width == 0) &&
                        (s.step_height <= 1 || (askedHeight - s.min_height) % s.step_height == 0);
      if (fits) candidates.emplace_back(askedWidth, askedHeight);
      // A candidate that is already listed is skipped. This happens when the minimum equals the
      // maximum, or when the asked size is an end of the range.
      for (auto [w, h] : candidates) {
        if (std::none_of(format.sizes.begin(), format.sizes.end(),
                         [w = w, h = h](const V4L2SizeOffer& o) { return o.width == w && o.height == h; })) {
          format.sizes.push_back({w, h, listIntervals(device, format.pixelFormat, w, h)});
        }
      }
      break;
    }
    offers.formats.push_back(std::move(format));
  }
  return offers;
}

}  // namespace vorlet
