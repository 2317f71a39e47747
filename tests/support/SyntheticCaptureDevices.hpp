#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/CaptureDevices.hpp"
#include "platform/Platform.hpp"
#include "base/ThreadSafety.hpp"
#include "SyntheticV4L2Device.hpp"

namespace vorlet {

// What a synthetic video source sends.
struct SyntheticVideoSpec {
  int width = 640;
  int height = 480;
  int framesPerSecond = 30;
  int framesWithoutFormat = 0;  // leading frames without a format description
  bool silent = false;          // opens, but never sends a frame
};

// What a synthetic audio source sends: a sine, interleaved S16.
struct SyntheticAudioSpec {
  int sampleRate = 48000;
  int channels = 2;
  double frequency = 440.0;
  int framesPerBuffer = 480;  // 10 ms
};

// The test pattern: gray, a red bar at the left edge and a blue bar at the
// right edge (1/16 of the width each), a white square moving across the
// middle with `index`. I420, limited range.
std::shared_ptr<VideoFrame> drawSyntheticPattern(int width, int height, int64_t index);

// A device for tests: fixed identity, pattern or sine sources. Opening it can
// be made to fail, as a busy device does. A device with a V4L2 spec is read
// by the real V4L2 capture source from a SyntheticV4L2Device.
class SyntheticCaptureDevice : public CaptureDevice {
 public:
  SyntheticCaptureDevice(CaptureDeviceInfo info, std::optional<SyntheticVideoSpec> video,
                         std::optional<SyntheticAudioSpec> audio);
  SyntheticCaptureDevice(CaptureDeviceInfo info, SyntheticV4L2Spec v4l2);
  CaptureDeviceInfo info() const override { return info_; }
  std::unique_ptr<CaptureSource> openVideo(const VideoCaptureRequest& request) override;
  std::unique_ptr<CaptureSource> openAudio() override;
  void setOpenError(std::optional<std::string> reason);

 private:
  CaptureDeviceInfo info_;
  std::optional<SyntheticVideoSpec> video_;
  std::optional<SyntheticAudioSpec> audio_;
  std::optional<SyntheticV4L2Spec> v4l2_;
  Mutex openErrorMutex_;
  std::optional<std::string> openError_ GUARDED_BY(openErrorMutex_);
};

// The devices of a test kind ("camera", "mic", "phone", ...; see
// docs/devices.md); nothing for an unknown kind.
std::shared_ptr<SyntheticCaptureDevice> makeSyntheticCaptureDevice(const std::string& kind);
// Every kind makeSyntheticCaptureDevice() knows.
std::vector<std::string> syntheticDeviceKinds();
// Lists the devices of these kinds after the platform's own; an unknown kind
// is reported on standard error and skipped.
void addSyntheticDevices(Platform& platform, const std::vector<std::string>& kinds);

// A device list that tests fill and change at will.
class SyntheticCaptureDevices : public CaptureDevices {
 public:
  void add(std::shared_ptr<CaptureDevice> device);
  void remove(const std::string& uniqueID);
  void clear();
  void setDefault(CaptureMediaType mediaType, std::optional<std::string> uniqueID);

  std::vector<CaptureDeviceInfo> discover(const std::vector<std::string>& deviceTypes,
                                          std::optional<CaptureMediaType> mediaType) override;
  std::optional<CaptureDeviceInfo> defaultDevice(CaptureMediaType mediaType) override;
  std::shared_ptr<CaptureDevice> deviceWithUniqueID(const std::string& uniqueID) override;
  void allowScreenCaptureDevices() override {}

 private:
  mutable Mutex devicesMutex_;
  std::vector<std::shared_ptr<CaptureDevice>> devices_ GUARDED_BY(devicesMutex_);
  std::optional<std::string> defaultVideo_ GUARDED_BY(devicesMutex_);
  std::optional<std::string> defaultAudio_ GUARDED_BY(devicesMutex_);
};

// Several device lists shown as one: the devices of each part in turn; the
// default of the first part that has one.
class CompositeCaptureDevices : public CaptureDevices {
 public:
  explicit CompositeCaptureDevices(std::vector<std::shared_ptr<CaptureDevices>> parts);
  std::vector<CaptureDeviceInfo> discover(const std::vector<std::string>& deviceTypes,
                                          std::optional<CaptureMediaType> mediaType) override;
  std::optional<CaptureDeviceInfo> defaultDevice(CaptureMediaType mediaType) override;
  std::shared_ptr<CaptureDevice> deviceWithUniqueID(const std::string& uniqueID) override;
  void allowScreenCaptureDevices() override;
  std::shared_ptr<CaptureDevice> systemAudioDevice() override;

 private:
  std::vector<std::shared_ptr<CaptureDevices>> parts_;
};

}  // namespace vorlet
