/*
 * Reports a video source's picture size once: the callback is swapped for a no-op under the mutex,
 * and the taken one runs outside it.
 */
#include "recorder/ProbeDimensionsDelegate.hpp"

#include <utility>

namespace vorlet {

std::function<void(VideoDimensions)> ProbeDimensionsDelegate::onDimensions() const {
  MutexLock lock(onDimensionsMutex_);
  return onDimensions_;
}

void ProbeDimensionsDelegate::setOnDimensions(std::function<void(VideoDimensions)> callback) {
  MutexLock lock(onDimensionsMutex_);
  onDimensions_ = std::move(callback);
}

void ProbeDimensionsDelegate::captureOutput(const SampleBuffer& buffer) {
  // A frame without a description leaves the callback in place for a later frame.
  if (!buffer.formatDescription) return;
  std::function<void(VideoDimensions)> report;
  {
    // Swapped out under the lock so the size is reported once.
    MutexLock lock(onDimensionsMutex_);
    report = std::exchange(onDimensions_, [](VideoDimensions) {});
  }
  report(VideoDimensions{buffer.formatDescription->width, buffer.formatDescription->height});
}

}  // namespace vorlet
