// Fake capture devices and movie writer for the recorder tests: they record
// what the recorders ask of them and let a test push buffers by hand.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/CaptureDevices.hpp"
#include "platform/MovieWriter.hpp"
#include "platform/Platform.hpp"

namespace vorlet::testing {

// Calls in the order they happened, shared by a writer and its inputs.
class CallLog {
 public:
  // Appends under the lock, so calls made on capture, delivery and test threads land in one order.
  void add(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // Returns a copy taken under the lock, so a test can inspect it while other threads keep adding.
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Matches whole entries exactly against a snapshot, for example "video.markAsFinished" or
  // "startWriting".
  bool contains(const std::string& call) const {
    auto all = calls();
    return std::find(all.begin(), all.end(), call) != all.end();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// An input that is always ready and whose append always succeeds. It keeps only each buffer's
// timestamp in seconds, not the buffer, so the buffer's payload is no longer referenced once
// append returns. Only markAsFinished goes to the shared log, prefixed with the kind given at
// construction; appends are not logged.
class FakeWriterInput : public MovieWriterInput {
 public:
  FakeWriterInput(std::string kind, std::shared_ptr<CallLog> log) : kind_(std::move(kind)), log_(std::move(log)) {}
  bool isReadyForMoreMediaData() const override { return true; }
  bool append(const SampleBuffer& buffer) override {
    std::lock_guard<std::mutex> lock(mutex_);
    appended_.push_back(buffer.presentationTimeStamp.seconds());
    return true;
  }
  void markAsFinished() override { log_->add(kind_ + ".markAsFinished"); }
  std::vector<double> appended() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return appended_;
  }

  // Filled by the writer when the input is added; only the field matching the input's kind is set,
  // and the other keeps its default.
  VideoOutputSettings videoSettings;
  AudioOutputSettings audioSettings;

 private:
  const std::string kind_;
  const std::shared_ptr<CallLog> log_;
  mutable std::mutex mutex_;
  std::vector<double> appended_;
};

// A writer that logs every call except status queries and keeps a status that follows those calls:
// unknown until startWriting, then writing or failed as startWritingSucceeds says, completed after
// finishWriting and cancelled after cancelWriting.
class FakeMovieWriter : public MovieWriter {
 public:
  explicit FakeMovieWriter(std::string path) : path(std::move(path)) {}
  std::shared_ptr<MovieWriterInput> addVideoInput(const VideoOutputSettings& settings) override {
    log->add("addVideoInput");
    auto input = std::make_shared<FakeWriterInput>("video", log);
    input->videoSettings = settings;
    inputs.push_back(input);
    return input;
  }
  std::shared_ptr<MovieWriterInput> addAudioInput(const AudioOutputSettings& settings) override {
    log->add("addAudioInput");
    auto input = std::make_shared<FakeWriterInput>("audio", log);
    input->audioSettings = settings;
    inputs.push_back(input);
    return input;
  }
  bool startWriting() override {
    log->add("startWriting");
    // Set the flag before the recorder calls this to drive the failure path; the status then reads
    // failed.
    status_ = startWritingSucceeds ? MovieWriterStatus::writing : MovieWriterStatus::failed;
    return startWritingSucceeds;
  }
  MovieWriterStatus status() const override { return status_; }
  std::string errorDescription() const override {
    // Empty unless the status is failed, in which case it names the writer's path.
    return status_ == MovieWriterStatus::failed ? "Cannot write " + path + ": disk full" : "";
  }
  void startSession(const MediaTime& time) override {
    log->add("startSession");
    // Stored in seconds; sessionStart and sessionEnd stay at -1 until their call is made, so a
    // test can tell "never called" from a real time.
    sessionStart = time.seconds();
  }
  void endSession(const MediaTime& time) override {
    log->add("endSession");
    sessionEnd = time.seconds();
  }
  // Calls the completion at once on the caller's thread, after the status is set, so the
  // completion already sees completed.
  void finishWriting(std::function<void()> completion) override {
    log->add("finishWriting");
    status_ = MovieWriterStatus::completed;
    completion();
  }
  void cancelWriting() override {
    log->add("cancelWriting");
    status_ = MovieWriterStatus::cancelled;
  }
  // Indexed in the order addVideoInput and addAudioInput were called; at() throws
  // std::out_of_range for an index past the inputs added.
  std::shared_ptr<FakeWriterInput> input(size_t i) const { return inputs.at(i); }

  const std::string path;
  // One log per writer, handed to every input it creates, so writer calls and input calls share
  // one order.
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::vector<std::shared_ptr<FakeWriterInput>> inputs;
  bool startWritingSucceeds = true;
  // Atomic because the session calls can come from a delivery thread while the test thread reads
  // them.
  std::atomic<double> sessionStart{-1};
  std::atomic<double> sessionEnd{-1};

 private:
  std::atomic<MovieWriterStatus> status_{MovieWriterStatus::unknown};
};

// create either throws MovieWriterError when failCreate is set, before any writer is made, so last
// keeps the previous writer (or null), or replaces last with a fresh writer for the path.
class FakeMovieWriters : public MovieWriters {
 public:
  std::shared_ptr<MovieWriter> create(const std::string& path) override {
    if (failCreate) throw MovieWriterError("Cannot create " + path + ": File exists");
    last = std::make_shared<FakeMovieWriter>(path);
    return last;
  }
  bool failCreate = false;
  std::shared_ptr<FakeMovieWriter> last;
};

// A device whose buffers the test pushes. Every source opened on it shares
// one sink slot, so push() reaches whichever source is running.
class FakeCaptureDevice : public CaptureDevice, public std::enable_shared_from_this<FakeCaptureDevice> {
 public:
  explicit FakeCaptureDevice(std::string id, CaptureMediaType media) : id_(std::move(id)), media_(media) {}

  // The single media type listed is media_, which the capture session reads to choose between
  // openAudio and openVideo.
  CaptureDeviceInfo info() const override { return {kDeviceTypeExternal, id_, id_, true, {media_}}; }
  // Records the request and counts the open. shared_from_this needs the device to be owned by a
  // shared_ptr, as add() makes it; on a device not owned that way it throws std::bad_weak_ptr.
  std::unique_ptr<CaptureSource> openVideo(const VideoCaptureRequest& request) override {
    std::lock_guard<std::mutex> lock(mutex_);
    videoRequests.push_back(request);
    ++opened;
    return std::make_unique<Source>(shared_from_this());
  }
  // Counts the open like openVideo but records no request.
  std::unique_ptr<CaptureSource> openAudio() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++opened;
    return std::make_unique<Source>(shared_from_this());
  }

  // Delivers synchronously into the running source's sink; false when none runs.
  bool push(const SampleBuffer& buffer) {
    // The sink runs while mutex_ is held, so a sink that calls start or stop on this device, or
    // any of its counters, would block on the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sink_) return false;
    sink_(buffer);
    return true;
  }
  // True from a source's start until a stop clears the sink.
  bool running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(sink_);
  }
  int openCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return opened;
  }
  // Counts only stops that actually cleared a sink; stopping an idle device leaves it unchanged.
  int stopCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped;
  }

  // Written under mutex_ by openVideo; read it from the test only after the sources are open.
  std::vector<VideoCaptureRequest> videoRequests;

 private:
  // Each source writes the device's single sink slot: a second source started on the same device
  // takes over all deliveries, and a stop from any source clears the slot for both. The source's
  // shared_ptr keeps the device alive for as long as the source lives.
  class Source : public CaptureSource {
   public:
    explicit Source(std::shared_ptr<FakeCaptureDevice> device) : device_(std::move(device)) {}
    void start(std::function<void(const SampleBuffer&)> sink) override {
      std::lock_guard<std::mutex> lock(device_->mutex_);
      device_->sink_ = std::move(sink);
    }
    void stop() override {
      std::lock_guard<std::mutex> lock(device_->mutex_);
      // A second stop, or a stop before any start, returns here and is not counted.
      if (!device_->sink_) return;
      device_->sink_ = nullptr;
      ++device_->stopped;
    }

   private:
    std::shared_ptr<FakeCaptureDevice> device_;
  };

  const std::string id_;
  const CaptureMediaType media_;
  mutable std::mutex mutex_;  // guards sink_, the counters and videoRequests
  std::function<void(const SampleBuffer&)> sink_;
  int opened = 0;
  int stopped = 0;
};

// Discovery and default lookups always come back empty; only devices registered with add() can be
// found, by exact unique ID.
class FakeCaptureDevices : public CaptureDevices {
 public:
  std::vector<CaptureDeviceInfo> discover(const std::vector<std::string>&, std::optional<CaptureMediaType>) override {
    return {};
  }
  std::optional<CaptureDeviceInfo> defaultDevice(CaptureMediaType) override { return std::nullopt; }
  std::shared_ptr<CaptureDevice> deviceWithUniqueID(const std::string& id) override {
    auto it = devices.find(id);
    // An unknown ID gives nullptr rather than throwing.
    return it == devices.end() ? nullptr : it->second;
  }
  void allowScreenCaptureDevices() override {}

  std::shared_ptr<FakeCaptureDevice> add(const std::string& id, CaptureMediaType media) {
    auto device = std::make_shared<FakeCaptureDevice>(id, media);
    // Adding an ID that is already present replaces the map entry; sources opened on the old
    // device keep it alive through their own shared_ptr.
    devices[id] = device;
    return device;
  }
  std::map<std::string, std::shared_ptr<FakeCaptureDevice>> devices;
};

// Each call allocates a fresh VideoFrame, so its use_count starts at 1, which pushAndSettle relies
// on. The duration is 1/30 s. Passing withFormat as false leaves formatDescription unset.
inline SampleBuffer videoFrame(double seconds, int width = 640, int height = 480, bool withFormat = true) {
  SampleBuffer buffer;
  buffer.presentationTimeStamp = MediaTime::fromSeconds(seconds);
  buffer.duration = MediaTime::make(1, 30);
  if (withFormat) {
    FormatDescription format;
    format.width = width;
    format.height = height;
    buffer.formatDescription = format;
  }
  buffer.video = std::make_shared<VideoFrame>();
  return buffer;
}

// The duration of 480 samples at 48000 Hz is 10 ms; the format is stereo at 48 kHz, and a fresh
// AudioData gives a use_count of 1 to watch.
inline SampleBuffer audioBuffer(double seconds) {
  SampleBuffer buffer;
  buffer.presentationTimeStamp = MediaTime::fromSeconds(seconds);
  buffer.duration = MediaTime::make(480, 48000);
  FormatDescription format;
  format.mediaType = FormatDescription::MediaType::audio;
  format.sampleRate = 48000;
  format.channels = 2;
  buffer.formatDescription = format;
  buffer.audio = std::make_shared<AudioData>();
  return buffer;
}

// Polls about once per millisecond. The condition is checked before the deadline, so it is
// evaluated at least once even with a zero limit, and false comes back only after it still fails
// past the deadline.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Pushes a buffer and waits until its delivery queue has dropped every copy
// of it, i.e. the delegate has handled it (appends keep only the time). A
// sound track may hold one copy for its start: a single copy left alone for
// a while counts as handled.
inline void pushAndSettle(FakeCaptureDevice& device, const SampleBuffer& buffer) {
  // Throws when no source on the device has a running sink, so a test cannot silently push into
  // nothing.
  if (!device.push(buffer)) throw std::runtime_error("device not running");
  auto since = std::chrono::steady_clock::now();
  // Starting at 0 means the first reading always differs and restarts the quiet-time clock.
  long last = 0;
  bool settled = eventually([&] {
    // The count includes the caller's own buffer plus every copy still held in queued deliveries,
    // so 1 means all deliveries are done. A buffer with neither video nor audio reads 0 here,
    // never settles and throws after the default 5 s.
    long uses = buffer.video ? buffer.video.use_count() : buffer.audio.use_count();
    if (uses != last) since = std::chrono::steady_clock::now();
    last = uses;
    // For sound, two holders that stay unchanged for more than 100 ms also count as settled, for
    // example a delivered buffer whose copy the track keeps for its start; any change in the count
    // restarts that 100 ms.
    return uses == 1 ||
           (buffer.audio && uses == 2 && std::chrono::steady_clock::now() - since > std::chrono::milliseconds(100));
  });
  if (!settled) throw std::runtime_error("buffer was not handled");
}

// platform() copies the shared pointers, so the test keeps handles to the same fakes the code
// under test is given.
struct FakePlatform {
  std::shared_ptr<FakeCaptureDevices> devices = std::make_shared<FakeCaptureDevices>();
  std::shared_ptr<FakeMovieWriters> writers = std::make_shared<FakeMovieWriters>();
  Platform platform() const {
    Platform p;
    p.captureDevices = devices;
    p.movieWriters = writers;
    return p;
  }
};

}  // namespace vorlet::testing
