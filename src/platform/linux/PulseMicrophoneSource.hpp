#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/CaptureDevices.hpp"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

namespace vorlet {

// A PulseAudio record stream on one source: 48 kHz stereo S16 in ~20 ms
// fragments, each buffer stamped with the monotonic time of its first sample.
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
  static void onRead(pa_stream* stream, size_t nbytes, void* userdata);
  void read(size_t nbytes);
  void close();

  // Guarded by the mainloop's lock.
  pa_threaded_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::function<void(const SampleBuffer&)> sink_;
  int64_t anchorNs_ = 0;       // capture time of the first sample since the anchor
  int64_t framesSinceAnchor_ = 0;
  bool anchored_ = false;
};

}  // namespace vorlet
