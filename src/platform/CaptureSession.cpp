#include "platform/CaptureSession.hpp"

#include <algorithm>

#include "base/Tasks.hpp"

namespace vorlet {

std::shared_ptr<CaptureDeviceInput> CaptureDeviceInput::create(std::shared_ptr<CaptureDevice> device) {
  if (!device) throw CaptureDeviceError("The capture device is not available");
  return std::shared_ptr<CaptureDeviceInput>(new CaptureDeviceInput(std::move(device)));
}

void CaptureDataOutput::setSampleBufferDelegate(std::shared_ptr<SampleBufferDelegate> delegate,
                                                std::shared_ptr<SerialQueue> queue) {
  MutexLock lock(delegateMutex_);
  delegate_ = std::move(delegate);
  queue_ = std::move(queue);
}

void CaptureDataOutput::deliver(const SampleBuffer& buffer) {
  std::shared_ptr<SampleBufferDelegate> delegate;
  std::shared_ptr<SerialQueue> queue;
  {
    MutexLock lock(delegateMutex_);
    delegate = delegate_;
    queue = queue_;
  }
  if (!delegate || !queue) return;
  queue->async([delegate, buffer] { delegate->captureOutput(buffer); });
}

void CaptureDataOutput::drain() {
  std::shared_ptr<SerialQueue> queue;
  {
    MutexLock lock(delegateMutex_);
    queue = queue_;
  }
  if (queue) queue->sync([] {});
}

namespace {

std::vector<std::unique_ptr<CaptureSource>> openAndStartSources(
    const std::vector<std::shared_ptr<CaptureDeviceInput>>& inputs,
    const std::vector<std::shared_ptr<CaptureDataOutput>>& outputs, std::optional<SessionPreset> preset) {
  VideoCaptureRequest request;
  if (preset) {
    request.width = preset->width;
    request.height = preset->height;
  }

  struct Opened {
    std::unique_ptr<CaptureSource> source;
    CaptureMediaType mediaType;
  };
  // Open everything before starting anything, so a device that cannot be
  // opened leaves no other device capturing.
  std::vector<Opened> opened;
  for (const auto& input : inputs) {
    auto device = input->device();
    CaptureDeviceInfo info = device->info();
    if (info.carries(CaptureMediaType::video) || info.carries(CaptureMediaType::muxed)) {
      opened.push_back({device->openVideo(request), CaptureMediaType::video});
    } else if (info.carries(CaptureMediaType::audio)) {
      opened.push_back({device->openAudio(), CaptureMediaType::audio});
    }
  }

  std::vector<std::unique_ptr<CaptureSource>> sources;
  for (auto& entry : opened) {
    std::vector<std::shared_ptr<CaptureDataOutput>> targets;
    for (const auto& output : outputs) {
      if (output->mediaType() == entry.mediaType) targets.push_back(output);
    }
    entry.source->start([targets](const SampleBuffer& buffer) {
      for (const auto& output : targets) output->deliver(buffer);
    });
    sources.push_back(std::move(entry.source));
  }
  return sources;
}

}  // namespace

CaptureSession::~CaptureSession() { stopRunning(); }

void CaptureSession::setSessionPreset(SessionPreset preset) {
  MutexLock lock(mutex_);
  preset_ = preset;
}

void CaptureSession::addInput(std::shared_ptr<CaptureDeviceInput> input) {
  if (!input) return;
  MutexLock lock(mutex_);
  inputs_.push_back(std::move(input));
}

void CaptureSession::addOutput(std::shared_ptr<CaptureDataOutput> output) {
  if (!output) return;
  MutexLock lock(mutex_);
  outputs_.push_back(std::move(output));
}

void CaptureSession::startRunning() {
  std::vector<std::shared_ptr<CaptureDeviceInput>> inputs;
  std::vector<std::shared_ptr<CaptureDataOutput>> outputs;
  std::optional<SessionPreset> preset;
  {
    MutexLock lock(mutex_);
    // Every device open has a time limit of its own, so this wait is bounded.
    while (changing_) lock.wait(changeDone_);
    if (running_) return;
    changing_ = true;
    inputs = inputs_;
    outputs = outputs_;
    preset = preset_;
  }
  // The devices are opened without the lock: a sound server may take
  // seconds to answer, and isRunning() or a configuration call must not wait
  // for it.
  ChangeEnd changeEnd(*this);
  std::vector<std::unique_ptr<CaptureSource>> sources = openAndStartSources(inputs, outputs, preset);
  MutexLock lock(mutex_);
  sources_ = std::move(sources);
  running_ = true;
}

void CaptureSession::stopRunning() {
  std::vector<std::unique_ptr<CaptureSource>> sources;
  std::vector<std::shared_ptr<CaptureDataOutput>> outputs;
  {
    MutexLock lock(mutex_);
    // A start or stop under way ends first (each is bounded), so a stop that
    // returns has always stopped what was running.
    while (changing_) lock.wait(changeDone_);
    if (!running_) return;
    running_ = false;
    changing_ = true;
    sources.swap(sources_);
    outputs = outputs_;
  }
  ChangeEnd changeEnd(*this);
  for (auto& source : sources) source->stop();
  // Buffers already handed to an output's queue reach the delegate before
  // this returns; none follows.
  for (auto& output : outputs) output->drain();
}

CaptureSession::ChangeEnd::~ChangeEnd() {
  {
    MutexLock lock(session_.mutex_);
    session_.changing_ = false;
  }
  session_.changeDone_.notify_all();
}

bool CaptureSession::isRunning() const {
  MutexLock lock(mutex_);
  return running_;
}

}  // namespace vorlet
