// TEMPORARY: minimal capture session and recording delegate so the recorder
// tests link before the real ones are merged. Removed once they are.
#include <algorithm>

#include "platform/CaptureSession.hpp"
#include "platform/Tasks.hpp"
#include "recorder/RecordingDataDelegate.hpp"

namespace vorlet {

std::shared_ptr<CaptureDeviceInput> CaptureDeviceInput::create(std::shared_ptr<CaptureDevice> device) {
  // Wraps the device in an input owned by a shared_ptr, as CaptureSession::addInput takes it.
  return std::shared_ptr<CaptureDeviceInput>(new CaptureDeviceInput(std::move(device)));
}

void CaptureDataOutput::setSampleBufferDelegate(std::shared_ptr<SampleBufferDelegate> delegate,
                                                std::shared_ptr<SerialQueue> queue) {
  // Delegate and queue are replaced together under one lock, so deliver never sees a delegate
  // paired with a stale queue.
  std::lock_guard<std::mutex> lock(delegateMutex_);
  delegate_ = std::move(delegate);
  queue_ = std::move(queue);
}

void CaptureDataOutput::deliver(const SampleBuffer& buffer) {
  std::lock_guard<std::mutex> lock(delegateMutex_);
  // Drops the buffer when either the delegate or the queue is missing.
  if (!delegate_ || !queue_) return;
  // The task captures copies of the delegate pointer and the buffer, so the payload stays
  // referenced until the queued call has run, which is what pushAndSettle watches through
  // use_count; a delegate replaced meanwhile still gets the buffers already queued.
  queue_->async([delegate = delegate_, buffer] { delegate->captureOutput(buffer); });
}

CaptureSession::~CaptureSession() { stopRunning(); }
// Both configuration calls do nothing; the preset and the inputs take effect only at startRunning.
void CaptureSession::beginConfiguration() {}
void CaptureSession::commitConfiguration() {}
void CaptureSession::setSessionPreset(const std::string& preset) {
  std::lock_guard<std::mutex> lock(mutex_);
  preset_ = preset;
}
void CaptureSession::addInput(std::shared_ptr<CaptureDeviceInput> input) {
  std::lock_guard<std::mutex> lock(mutex_);
  inputs_.push_back(std::move(input));
}
void CaptureSession::addOutput(std::shared_ptr<CaptureDataOutput> output) {
  std::lock_guard<std::mutex> lock(mutex_);
  outputs_.push_back(std::move(output));
}
// Opens and starts one source per input while mutex_ is held. A device listing audio is opened as
// audio even if it also lists video; any other device is opened as video, asking for 640x480 only
// under that preset and for a default request otherwise. Each sink captures the outputs matching
// its media type at this moment, so outputs added later get nothing until the session is stopped
// and started again.
void CaptureSession::startRunning() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second call while running opens nothing more.
  if (running_) return;
  for (auto& input : inputs_) {
    auto types = input->device()->info().mediaTypes;
    bool audio = std::find(types.begin(), types.end(), CaptureMediaType::audio) != types.end();
    CaptureMediaType wanted = audio ? CaptureMediaType::audio : CaptureMediaType::video;
    VideoCaptureRequest request;
    if (preset_ == kSessionPreset640x480) {
      request.width = 640;
      request.height = 480;
    }
    auto source = audio ? input->device()->openAudio() : input->device()->openVideo(request);
    std::vector<std::shared_ptr<CaptureDataOutput>> outputs;
    for (auto& output : outputs_) {
      if (output->mediaType() == wanted) outputs.push_back(output);
    }
    source->start([outputs](const SampleBuffer& buffer) {
      for (auto& output : outputs) output->deliver(buffer);
    });
    sources_.push_back(std::move(source));
  }
  running_ = true;
}
void CaptureSession::stopRunning() {
  // The sources are swapped out under the lock and stopped after it is released, so source stops
  // never run with mutex_ held; a later call, including the destructor's, finds no sources and
  // only clears the flag. The sources are destroyed when this vector goes out of scope.
  std::vector<std::unique_ptr<CaptureSource>> sources;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sources.swap(sources_);
    running_ = false;
  }
  for (auto& source : sources) source->stop();
}
bool CaptureSession::isRunning() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

RecordingDataDelegate::RecordingDataDelegate(std::string name, std::shared_ptr<MovieWriterInput> writerInput,
                                             std::shared_ptr<MovieWriter> assetWriter,
                                             std::shared_ptr<RecordingSessionState> sessionState,
                                             bool shouldStartSession)
    : name_(std::move(name)),
      writerInput_(std::move(writerInput)),
      assetWriter_(std::move(assetWriter)),
      sessionState_(std::move(sessionState)),
      shouldStartSession_(shouldStartSession) {}
std::function<void()> RecordingDataDelegate::onSessionStarted() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  // Returns a copy of the callback taken under the lock.
  return onSessionStarted_;
}
void RecordingDataDelegate::setOnSessionStarted(std::function<void()> callback) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  onSessionStarted_ = std::move(callback);
}
std::optional<MediaTime> RecordingDataDelegate::startPts() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return startPts_;
}
std::optional<MediaTime> RecordingDataDelegate::endPts() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return endPts_;
}
// start and stop only toggle whether onBuffer drops buffers; startPts_ and endPts_ survive, so a
// restart never starts a second timeline.
void RecordingDataDelegate::start() { skipSamples_ = false; }
void RecordingDataDelegate::stop() { skipSamples_ = true; }
void RecordingDataDelegate::onBuffer(const SampleBuffer& buffer) {
  // Invalid buffers and buffers arriving while stopped leave every field and the writer untouched.
  if (!buffer.isValid() || skipSamples_) return;
  MediaTime pts = buffer.presentationTimeStamp;
  // A duration whose value is zero counts as no duration, for example 100 ms with 10 ms gives an
  // end of 110 ms, while 100 ms with a zero duration gives 100 ms.
  MediaTime end = buffer.duration.value != 0 ? pts + buffer.duration : pts;
  std::function<void()> callback;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Only the first accepted buffer sets startPts_. Only the delegate built with
    // shouldStartSession starts the writer session, marks the shared state and picks up the
    // callback; any other delegate just records its first time.
    if (!startPts_) {
      startPts_ = pts;
      if (shouldStartSession_) {
        assetWriter_->startSession(pts);
        sessionState_->markSessionStarted();
        callback = onSessionStarted_;
      }
    }
  }
  // The callback runs after the lock is released, so it may read startPts or endPts without
  // blocking.
  if (callback) callback();
  // Appends only once some delegate sharing the state has started the session, while the writer is
  // writing and the input is ready; otherwise the buffer is dropped without moving the end. The
  // append result is ignored, so a failed append still moves the end.
  if (sessionState_->sessionStarted() && assetWriter_->status() == MovieWriterStatus::writing &&
      writerInput_->isReadyForMoreMediaData()) {
    writerInput_->append(buffer);
    extendEndPts(end);
  }
}
void RecordingDataDelegate::extendEndPts(const MediaTime& end) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  // The end only grows: after 200 ms plus 10 ms gives 210 ms, a later buffer at 150 ms ending at
  // 160 ms leaves 210 ms.
  if (!endPts_ || end > *endPts_) endPts_ = end;
}
// Capture-session deliveries take the same path as direct onBuffer calls.
void RecordingDataDelegate::captureOutput(const SampleBuffer& buffer) { onBuffer(buffer); }
void RecordingDataDelegate::streamDidOutputSampleBuffer(const SampleBuffer&, StreamOutputType) {}
void RecordingDataDelegate::streamDidStopWithError(const std::string&) {}

}  // namespace vorlet
