#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/CaptureDevices.hpp"

namespace vorlet {

class PulseRecordStream;

// A PulseAudio record stream read on a thread of its own: a microphone, or
// the system audio (the monitor of the default sink, whichever sink that is
// at the time). Buffers are 48 kHz
// stereo S16, stamped with the monotonic time of their first sample.
class PulseCaptureSource : public CaptureSource {
 public:
  // Connect to the source within a few seconds, or throw CaptureDeviceError
  // saying what could not be recorded and why.
  static std::unique_ptr<PulseCaptureSource> microphone(const std::string& sourceName);
  static std::unique_ptr<PulseCaptureSource> systemAudio();
  ~PulseCaptureSource() override;
  PulseCaptureSource(const PulseCaptureSource&) = delete;
  PulseCaptureSource& operator=(const PulseCaptureSource&) = delete;

  void start(std::function<void(const SampleBuffer&)> sink) override;
  void stop() override;

 private:
  explicit PulseCaptureSource(std::unique_ptr<PulseRecordStream> stream);
  void run(const std::function<void(const SampleBuffer&)>& sink);

  std::unique_ptr<PulseRecordStream> stream_;  // released by stop()
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace vorlet
