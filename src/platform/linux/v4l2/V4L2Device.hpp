#pragma once
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/v4l2/V4L2FormatChoice.hpp"

namespace vorlet {

// The system calls a V4L2 capture makes on one device node. The capture
// source goes through this and nothing else, so a device made in software
// (the test build's) is read by exactly the code that reads a real camera.
class V4L2Device {
 public:
  virtual ~V4L2Device() = default;
  // The node's path, for messages.
  virtual std::string path() const = 0;
  // Readable (poll) when a buffer can be dequeued; error or hang-up once the
  // device is gone.
  virtual int pollDescriptor() const = 0;
  // As ioctl(2): -1 with errno set on failure.
  virtual int control(unsigned long request, void* argument) = 0;
  // As mmap(2) of a buffer offset the driver gave: MAP_FAILED with errno on
  // failure.
  virtual void* map(size_t length, off_t offset) = 0;
  virtual void unmap(void* address, size_t length) = 0;
};

// Opens a device node for non-blocking capture; throws CaptureDeviceError
// with the system's reason.
std::unique_ptr<V4L2Device> openV4L2DeviceNode(const std::string& path);

struct V4L2Offers {
  std::vector<V4L2FormatOffer> formats;
  int currentWidth = 0;
  int currentHeight = 0;
};

// What the device offers for video capture: formats, their sizes (a
// stepwise range is given as its smallest and largest size and, when it
// fits, the asked size) and intervals (a range as its ends and, when it fits,
// 1/30 s).
V4L2Offers listV4L2Offers(V4L2Device& device, int askedWidth, int askedHeight);

}  // namespace vorlet
