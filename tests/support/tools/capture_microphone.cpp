// Captures a real microphone through the agent's capture session for a while
// and prints what arrived as one JSON line:
//   capture_microphone <unique id> <seconds>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include "platform/CaptureSession.hpp"
#include "platform/MediaTime.hpp"
#include "base/Tasks.hpp"
#include "base/ThreadSafety.hpp"
#include "platform/linux/LinuxCaptureDevices.hpp"

using namespace vorlet;

namespace {

// Accumulates statistics over every audio buffer delivered; captureOutput runs on the delegate's
// serial queue while json() is called from main, so all fields sit behind statsMutex_.
class Stats : public SampleBufferDelegate {
 public:
  void captureOutput(const SampleBuffer& buffer) override EXCLUDES(statsMutex_) {
    MutexLock lock(statsMutex_);
    // Arrival is taken on the same monotonic clock as the timestamps, so the two can be compared.
    const double arrival = monotonicSeconds();
    const auto& audio = *buffer.audio;
    ++buffers;
    frames += audio.frameCount;
    format = audio.format == SampleFormat::S16 ? "S16" : "F32";
    sampleRate = audio.sampleRate;
    channels = audio.channels;
    // Samples are interleaved, so 480 stereo frames give 960 values, read as 2-byte S16 or
    // otherwise as 4-byte floats.
    const int64_t samples = audio.frameCount * audio.channels;
    for (int64_t i = 0; i < samples; ++i) {
      double v = 0;
      if (audio.format == SampleFormat::S16) {
        int16_t s;
        std::memcpy(&s, audio.bytes.data() + i * 2, 2);
        // Dividing by 32768 puts S16 on the same scale as float samples for peak.
        v = s / 32768.0;
      } else {
        float f;
        std::memcpy(&f, audio.bytes.data() + i * 4, 4);
        v = f;
      }
      peak = std::max(peak, std::fabs(v));
    }
    const double pts = buffer.presentationTimeStamp.seconds();
    const double end = pts + buffer.duration.seconds();
    if (buffers == 1) firstPts = pts;
    // Once any buffer starts before the previous one, decreasing stays true.
    if (pts < lastPts) decreasing = true;
    lastPts = pts;
    lastEnd = end;
    // A buffer's last sample cannot have been captured after it arrived.
    maxEndMinusArrival = std::max(maxEndMinusArrival, end - arrival);
    // Largest delay from a buffer's first-sample timestamp to its delivery.
    maxArrivalMinusPts = std::max(maxArrivalMinusPts, arrival - pts);
  }

  nlohmann::json json() EXCLUDES(statsMutex_) {
    MutexLock lock(statsMutex_);
    // json() takes the same lock as the callback; with no buffers, span is 0 and the two maxima
    // stay at -1e9.
    return {{"buffers", buffers},        {"frames", frames},
            {"format", format},          {"sampleRate", sampleRate},
            {"channels", channels},      {"peak", peak},
            {"span", lastEnd - firstPts}, {"decreasing", decreasing},
            {"maxEndMinusArrival", maxEndMinusArrival}, {"maxArrivalMinusPts", maxArrivalMinusPts}};
  }

 private:
  Mutex statsMutex_;
  int64_t buffers GUARDED_BY(statsMutex_) = 0;
  int64_t frames GUARDED_BY(statsMutex_) = 0;
  std::string format GUARDED_BY(statsMutex_);
  int sampleRate GUARDED_BY(statsMutex_) = 0;
  int channels GUARDED_BY(statsMutex_) = 0;
  double peak GUARDED_BY(statsMutex_) = 0;
  double firstPts GUARDED_BY(statsMutex_) = 0;
  double lastPts GUARDED_BY(statsMutex_) = 0;
  double lastEnd GUARDED_BY(statsMutex_) = 0;
  // Starting far below any real difference lets the first buffer's value replace it.
  double maxEndMinusArrival GUARDED_BY(statsMutex_) = -1e9;
  double maxArrivalMinusPts GUARDED_BY(statsMutex_) = -1e9;
  bool decreasing GUARDED_BY(statsMutex_) = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: capture_microphone <unique id> <seconds>\n");
    return 2;
  }
  LinuxCaptureDevices devices;
  auto device = devices.deviceWithUniqueID(argv[1]);
  if (!device) {
    std::fprintf(stderr, "no such microphone: %s\n", argv[1]);
    return 1;
  }
  try {
    CaptureSession session;
    session.addInput(CaptureDeviceInput::create(device));
    auto output = std::make_shared<CaptureAudioDataOutput>();
    auto stats = std::make_shared<Stats>();
    output->setSampleBufferDelegate(stats, std::make_shared<SerialQueue>("microphone"));
    session.addOutput(output);
    session.startRunning();
    // atof gives 0 for text that is not a number, so the capture stops at once.
    std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(argv[2])));
    session.stopRunning();
    std::cout << stats->json().dump() << std::endl;
  } catch (const CaptureDeviceError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
