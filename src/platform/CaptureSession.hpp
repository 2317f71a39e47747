#pragma once
#include <condition_variable>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/CaptureDevices.hpp"
#include "platform/SampleBuffer.hpp"
#include "base/ThreadSafety.hpp"

namespace vorlet {

class SerialQueue;

// The picture size a session asks its cameras for.
struct SessionPreset {
  int width = 0;
  int height = 0;
};
inline constexpr SessionPreset kSessionPreset640x480{640, 480};

// Receives the buffers of a data output on the output's queue.
class SampleBufferDelegate {
 public:
  virtual ~SampleBufferDelegate() = default;
  virtual void captureOutput(const SampleBuffer& buffer) = 0;
};

// A device plugged into a session. create() throws CaptureDeviceError with
// the system's reason when the device cannot be used.
class CaptureDeviceInput {
 public:
  static std::shared_ptr<CaptureDeviceInput> create(std::shared_ptr<CaptureDevice> device);
  std::shared_ptr<CaptureDevice> device() const { return device_; }

 private:
  explicit CaptureDeviceInput(std::shared_ptr<CaptureDevice> device) : device_(std::move(device)) {}
  std::shared_ptr<CaptureDevice> device_;
};

// A video or audio data output. Its delegate and queue may be replaced while
// the session runs; buffers then go to the new pair.
class CaptureDataOutput {
 public:
  explicit CaptureDataOutput(CaptureMediaType mediaType) : mediaType_(mediaType) {}
  CaptureMediaType mediaType() const { return mediaType_; }
  void setSampleBufferDelegate(std::shared_ptr<SampleBufferDelegate> delegate, std::shared_ptr<SerialQueue> queue)
      EXCLUDES(delegateMutex_);
  // Called by the session with each buffer of its inputs of this media type.
  void deliver(const SampleBuffer& buffer) EXCLUDES(delegateMutex_);
  // Returns once the buffers already handed to the current queue have
  // reached the delegate.
  void drain() EXCLUDES(delegateMutex_);

 private:
  CaptureMediaType mediaType_;
  Mutex delegateMutex_;
  std::shared_ptr<SampleBufferDelegate> delegate_ GUARDED_BY(delegateMutex_);
  std::shared_ptr<SerialQueue> queue_ GUARDED_BY(delegateMutex_);
};

class CaptureVideoDataOutput : public CaptureDataOutput {
 public:
  CaptureVideoDataOutput() : CaptureDataOutput(CaptureMediaType::video) {}
};

class CaptureAudioDataOutput : public CaptureDataOutput {
 public:
  CaptureAudioDataOutput() : CaptureDataOutput(CaptureMediaType::audio) {}
};

// Connects device inputs to data outputs. startRunning() opens the devices
// and starts their sources; stopRunning() stops them.
class CaptureSession {
 public:
  CaptureSession() = default;
  ~CaptureSession();
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;

  // No-ops: changes take effect at startRunning(), so there is no batch to apply.
  void beginConfiguration() {}
  void commitConfiguration() {}
  void setSessionPreset(SessionPreset preset) EXCLUDES(mutex_);
  void addInput(std::shared_ptr<CaptureDeviceInput> input) EXCLUDES(mutex_);
  void addOutput(std::shared_ptr<CaptureDataOutput> output) EXCLUDES(mutex_);
  // Throws CaptureDeviceError when a device cannot be opened. A start or
  // stop that is under way on another thread ends before either begins.
  void startRunning() EXCLUDES(mutex_);
  void stopRunning() EXCLUDES(mutex_);
  bool isRunning() const EXCLUDES(mutex_);

 private:
  // Ends the start or stop under way when it leaves scope, also by an error.
  class ChangeEnd {
   public:
    explicit ChangeEnd(CaptureSession& session) : session_(session) {}
    ~ChangeEnd();

   private:
    CaptureSession& session_;
  };

  mutable Mutex mutex_;
  std::condition_variable changeDone_;
  // A start or stop is opening or closing devices, without the lock.
  bool changing_ GUARDED_BY(mutex_) = false;
  std::optional<SessionPreset> preset_ GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<CaptureDeviceInput>> inputs_ GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<CaptureDataOutput>> outputs_ GUARDED_BY(mutex_);
  std::vector<std::unique_ptr<CaptureSource>> sources_ GUARDED_BY(mutex_);
  bool running_ GUARDED_BY(mutex_) = false;
};

}  // namespace vorlet
