#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/CaptureDevices.hpp"
#include "platform/linux/FFmpegHandles.hpp"

struct AVFormatContext;

namespace vorlet {

// Frames of one V4L2 camera (FFmpeg's v4l2 input: YUYV, MJPEG and the other
// formats it decodes), converted to I420 and stamped with the driver's
// monotonic buffer time.
class V4L2CaptureSource : public CaptureSource {
 public:
  // Opens the node, asking for the requested size; throws CaptureDeviceError
  // with the system's reason when it cannot.
  V4L2CaptureSource(const std::string& path, const VideoCaptureRequest& request);
  ~V4L2CaptureSource() override;
  V4L2CaptureSource(const V4L2CaptureSource&) = delete;
  V4L2CaptureSource& operator=(const V4L2CaptureSource&) = delete;

  void start(std::function<void(const SampleBuffer&)> sink) override;
  void stop() override;

 private:
  void run(std::function<void(const SampleBuffer&)> sink);

  AVFormatContext* input_ = nullptr;  // closed by the destructor
  CodecContextPtr decoder_;
  int64_t frameDurationNs_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace vorlet
