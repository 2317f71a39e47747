#include "recorder/SkipTally.hpp"

#include "io/StderrLine.hpp"

namespace vorlet {

void SkipTally::offered(const SampleBuffer& buffer, bool taken) {
  if (buffer.audio) audio_.store(true);
  ++offered_;
  if (!taken) ++skipped_;
}

void SkipTally::droppedBefore(const SampleBuffer& buffer) {
  if (buffer.droppedBefore == 0) return;
  if (buffer.audio) audio_.store(true);
  offered_ += buffer.droppedBefore;
  skipped_ += buffer.droppedBefore;
}

void SkipTally::report(const std::string& track, uint64_t leftOutByWriter) {
  const uint64_t offered = offered_.exchange(0);
  const uint64_t leftOut = leftOutByWriter - leftOutReported_.exchange(leftOutByWriter);
  const uint64_t skipped = skipped_.exchange(0) + leftOut;
  if (skipped == 0) return;
  writeStderrLine(track + ": skipped " + std::to_string(skipped) + " of " + std::to_string(offered) +
                  (audio_.load() ? " audio buffers" : " frames"));
}

}  // namespace vorlet
