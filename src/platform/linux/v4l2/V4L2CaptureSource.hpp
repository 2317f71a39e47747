#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/CaptureDevices.hpp"
#include "platform/linux/v4l2/V4L2Device.hpp"
#include "platform/linux/v4l2/V4L2FormatChoice.hpp"
#include "platform/linux/v4l2/V4L2FrameDecoder.hpp"

namespace vorlet {

// Frames of one V4L2 camera or capture card, read from memory-mapped driver
// buffers, converted to I420 and stamped with the driver's monotonic buffer
// time. The capture thread sleeps in poll() on the device and a stop event,
// so it wakes once per frame.
//
// A short or damaged frame is skipped and counted. The device going away, or
// a long run of failures, ends the capture with one standard-error line; no
// frame follows, as from a device that stops sending.
class V4L2CaptureSource : public CaptureSource {
 public:
  // Negotiates format, size and rate (see chooseV4L2Format) and starts the
  // device streaming; throws CaptureDeviceError with the reason when it
  // cannot. `name` names the device in messages.
  V4L2CaptureSource(std::unique_ptr<V4L2Device> device, const std::string& name,
                    const VideoCaptureRequest& request);
  ~V4L2CaptureSource() override;
  V4L2CaptureSource(const V4L2CaptureSource&) = delete;
  V4L2CaptureSource& operator=(const V4L2CaptureSource&) = delete;

  void start(std::function<void(const SampleBuffer&)> sink) override;
  void stop() override;

  // What the device agreed to: format, size and frame interval.
  const V4L2FormatChoice& format() const { return format_; }
  int64_t framesDelivered() const { return delivered_; }
  int64_t framesSkipped() const { return skipped_; }
  // True once the capture has ended on its own (device gone, failures).
  bool ended() const { return ended_; }

 private:
  struct MappedBuffer {
    void* address = nullptr;
    size_t length = 0;
  };

  void negotiate(const VideoCaptureRequest& request);
  void mapBuffers();
  void releaseBuffers();
  void run(const std::function<void(const SampleBuffer&)>& sink);
  void end(const std::string& reason);

  std::unique_ptr<V4L2Device> device_;
  const std::string name_;
  V4L2FormatChoice format_;
  int bytesPerLine_ = 0;
  std::unique_ptr<V4L2FrameDecoder> decoder_;  // used by the capture thread
  std::vector<MappedBuffer> buffers_;
  bool streaming_ = false;
  int stopEvent_ = -1;  // an eventfd; readable asks the capture thread to end
  std::atomic<int64_t> delivered_{0};
  std::atomic<int64_t> skipped_{0};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

}  // namespace vorlet
