#pragma once
#include <cstdint>
#include <functional>
#include <mutex>

#include "base/ThreadSafety.hpp"
#include "platform/CaptureSession.hpp"

namespace vorlet {

struct VideoDimensions {
  int32_t width = 0;
  int32_t height = 0;
};

// Learns a video source's picture size from its first frame that carries a
// format description, and reports it once.
class ProbeDimensionsDelegate : public SampleBufferDelegate {
 public:
  std::function<void(VideoDimensions)> onDimensions() const;
  void setOnDimensions(std::function<void(VideoDimensions)> callback);

  void captureOutput(const SampleBuffer& buffer) override;

 private:
  mutable Mutex onDimensionsMutex_;
  std::function<void(VideoDimensions)> onDimensions_ GUARDED_BY(onDimensionsMutex_) = [](VideoDimensions) {};
};

}  // namespace vorlet
