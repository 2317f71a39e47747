#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/CaptureDevices.hpp"

namespace vorlet {

class PulseRecordStream;

// A microphone: a PulseAudio record stream on one source, read on a thread of
// its own. Buffers are 48 kHz stereo S16, 20 ms each, stamped with the
// monotonic time of their first sample.
class PulseMicrophoneSource : public CaptureSource {
 public:
  // Connects to the source; throws CaptureDeviceError when the server or the
  // source cannot be reached within a few seconds.
  explicit PulseMicrophoneSource(const std::string& sourceName);
  ~PulseMicrophoneSource() override;
  PulseMicrophoneSource(const PulseMicrophoneSource&) = delete;
  PulseMicrophoneSource& operator=(const PulseMicrophoneSource&) = delete;

  void start(std::function<void(const SampleBuffer&)> sink) override;
  void stop() override;

 private:
  void run(const std::function<void(const SampleBuffer&)>& sink);

  std::unique_ptr<PulseRecordStream> stream_;  // released by stop()
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace vorlet
