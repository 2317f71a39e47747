#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "platform/SampleBuffer.hpp"

namespace vorlet {

// What one track was offered while it recorded and how much of that never
// reached the movie: capture ticks that passed without a grab, buffers the
// source dropped from its full queue before delivering the next one, and
// buffers a busy writer did not take. Counted on capture queues, reported
// (and started afresh) when the track stops.
class SkipTally {
 public:
  // A buffer that arrived while the track recorded; taken: the writer took it.
  void offered(const SampleBuffer& buffer, bool taken);
  // Ticks missed and buffers dropped before this one, which itself is
  // counted by offered() or not at all (it came before the track started).
  void droppedBefore(const SampleBuffer& buffer);

  // "<track>: skipped 3 of 305 frames (1 missed ticks, 2 queue drops)" on
  // standard error when anything was skipped since the last report (sound:
  // "<track>: skipped 2 of 90 audio buffers"); leftOutByWriter (a running
  // total) adds what the writer took but left out. Starts the next count
  // afresh.
  void report(const std::string& track, uint64_t leftOutByWriter);

 private:
  std::atomic<uint64_t> offered_{0};
  std::atomic<uint64_t> skipped_{0};
  std::atomic<uint64_t> missedTicks_{0};
  std::atomic<uint64_t> queueDrops_{0};
  std::atomic<uint64_t> leftOutReported_{0};
  std::atomic<bool> audio_{false};  // names the unit in the report
};

}  // namespace vorlet
