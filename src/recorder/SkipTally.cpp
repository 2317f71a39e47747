/*
 * Counts, with atomics written from capture queues, how many buffers a track was offered and how
 * many it lost, and prints one line per report() before starting the count afresh.
 */
#include "recorder/SkipTally.hpp"

#include "io/StderrLine.hpp"

namespace vorlet {

void SkipTally::offered(const SampleBuffer& buffer, bool taken) {
  if (buffer.audio) audio_.store(true);
  ++offered_;
  if (!taken) ++skipped_;
}

void SkipTally::droppedBefore(const SampleBuffer& buffer) {
  // Buffers lost before this one count both as offered and as skipped: 2 queue drops and 1 missed
  // tick raise offered and skipped by 3 each.
  const uint64_t lost = uint64_t{buffer.droppedBefore} + buffer.missedTicksBefore;
  if (lost == 0) return;
  if (buffer.audio) audio_.store(true);
  missedTicks_ += buffer.missedTicksBefore;
  queueDrops_ += buffer.droppedBefore;
  offered_ += lost;
  skipped_ += lost;
}

void SkipTally::report(const std::string& track, uint64_t leftOutByWriter) {
  const uint64_t offered = offered_.exchange(0);
  // exchange() returns the previous total and stores the new one, so a running total of 7 after 5
  // already reported adds 2.
  const uint64_t leftOut = leftOutByWriter - leftOutReported_.exchange(leftOutByWriter);
  const uint64_t skipped = skipped_.exchange(0) + leftOut;
  const uint64_t missedTicks = missedTicks_.exchange(0);
  const uint64_t queueDrops = queueDrops_.exchange(0);
  if (skipped == 0) return;
  const std::string counted = track + ": skipped " + std::to_string(skipped) + " of " + std::to_string(offered);
  // The audio flag is never reset, so once set the track keeps reporting its count in audio
  // buffers.
  if (audio_.load()) {
    writeStderrLine(counted + " audio buffers");
    return;
  }
  writeStderrLine(counted + " frames (" + std::to_string(missedTicks) + " missed ticks, " +
                  std::to_string(queueDrops) + " queue drops)");
}

}  // namespace vorlet
