/*
 * Wraps a PulseRecordStream in a reader thread that passes each buffer to the sink given to start.
 * The factories connect within three seconds and turn PulseError into CaptureDeviceError. start
 * discards queued data and spawns run. run reads in 25 ms slices, checking stopping_ between them,
 * and ends for good when a read fails. stop joins the thread, then releases the stream, so a
 * stopped source cannot start again.
 */
#include "platform/linux/pulse/PulseCaptureSource.hpp"

#include <chrono>

#include "io/StderrLine.hpp"
#include "base/Tasks.hpp"
#include "platform/linux/pulse/PulseRecordStream.hpp"

namespace vorlet {

namespace {

constexpr auto kConnectLimit = std::chrono::seconds(3);
// Short reads, so stop() never waits long on a quiet source.
constexpr auto kReadSlice = std::chrono::milliseconds(25);

}  // namespace

std::unique_ptr<PulseCaptureSource> PulseCaptureSource::microphone(const std::string& sourceName) {
  try {
    auto stream = std::make_unique<PulseRecordStream>(sourceName, "microphone", kConnectLimit);
    // The constructor is private, so make_unique cannot reach it.
    return std::unique_ptr<PulseCaptureSource>(new PulseCaptureSource(std::move(stream)));
  } catch (const PulseError& e) {
    throw CaptureDeviceError("Cannot open microphone " + sourceName + ": " + e.what());
  }
}

std::unique_ptr<PulseCaptureSource> PulseCaptureSource::systemAudio() {
  try {
    auto stream = PulseRecordStream::openDefaultSinkMonitor("System audio", kConnectLimit);
    return std::unique_ptr<PulseCaptureSource>(new PulseCaptureSource(std::move(stream)));
  } catch (const PulseError& e) {
    throw CaptureDeviceError(std::string("Cannot record the system audio: ") + e.what());
  }
}

PulseCaptureSource::PulseCaptureSource(std::unique_ptr<PulseRecordStream> stream) : stream_(std::move(stream)) {}

PulseCaptureSource::~PulseCaptureSource() { stop(); }

void PulseCaptureSource::start(std::function<void(const SampleBuffer&)> sink) {
  // Ignored once the stream is released or while the thread is running.
  if (!stream_ || thread_.joinable()) return;
  // What was recorded before the start is not delivered.
  stream_->discardQueued();
  stopping_ = false;
  thread_ = std::thread([this, sink = std::move(sink)] { run(sink); });
}

void PulseCaptureSource::stop() {
  // Set before the join so the loop sees it within one read slice.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  // Released only after the join, because run uses stream_ on the thread.
  stream_.reset();
}

void PulseCaptureSource::run(const std::function<void(const SampleBuffer&)>& sink) {
  // An empty monitored sink means this stream is a microphone.
  nameCurrentThread(stream_->monitoredSink().empty() ? "microphone" : "system-audio");
  SampleBuffer buffer;
  while (!stopping_) {
    const auto result = stream_->read(kReadSlice, buffer);
    // Checked after every read, whatever its result, so a sink switch is reported even when the
    // source is quiet.
    if (auto sink = stream_->takeSinkChange()) {
      writeStderrLine("System audio follows the default sink to " + *sink);
    }
    if (result == PulseRecordStream::ReadResult::failed) {
      // The track ends here; the recording goes on without it.
      const std::string source = stream_->monitoredSink().empty() ? "Microphone " + stream_->sourceName()
                                                                  : "System audio of sink " + stream_->monitoredSink();
      writeStderrLine(source + " stopped: " + stream_->lastError());
      // The thread stays joinable until stop joins it.
      return;
    }
    // Any other result delivers nothing, and so does an empty sink function.
    if (result == PulseRecordStream::ReadResult::buffer && sink) sink(buffer);
  }
}

}  // namespace vorlet
