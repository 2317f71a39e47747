#include "platform/linux/pulse/PulseMicrophoneSource.hpp"

#include <chrono>

#include "io/StderrLine.hpp"
#include "platform/Tasks.hpp"
#include "platform/linux/pulse/PulseRecordStream.hpp"

namespace vorlet {

namespace {

constexpr auto kConnectLimit = std::chrono::seconds(3);
// Short reads, so stop() never waits long on a quiet source.
constexpr auto kReadSlice = std::chrono::milliseconds(25);

}  // namespace

PulseMicrophoneSource::PulseMicrophoneSource(const std::string& sourceName) {
  try {
    stream_ = std::make_unique<PulseRecordStream>(sourceName, "microphone", kConnectLimit);
  } catch (const PulseError& e) {
    throw CaptureDeviceError("Cannot open microphone " + sourceName + ": " + e.what());
  }
}

PulseMicrophoneSource::~PulseMicrophoneSource() { stop(); }

void PulseMicrophoneSource::start(std::function<void(const SampleBuffer&)> sink) {
  if (!stream_ || thread_.joinable()) return;
  // What was recorded before the start is not delivered.
  stream_->discardQueued();
  stopping_ = false;
  thread_ = std::thread([this, sink = std::move(sink)] { run(sink); });
}

void PulseMicrophoneSource::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  stream_.reset();
}

void PulseMicrophoneSource::run(const std::function<void(const SampleBuffer&)>& sink) {
  nameCurrentThread("microphone");
  SampleBuffer buffer;
  while (!stopping_) {
    const auto result = stream_->read(kReadSlice, buffer);
    if (result == PulseRecordStream::ReadResult::failed) {
      // The track ends here; the recording goes on without it.
      writeStderrLine("Microphone " + stream_->sourceName() + " stopped: " + stream_->lastError());
      return;
    }
    if (result == PulseRecordStream::ReadResult::buffer && sink) sink(buffer);
  }
}

}  // namespace vorlet
