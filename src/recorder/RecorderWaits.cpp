/*
 * Blocking helpers for a recorder's start and stop: timed waits on OneShot signals, a polling wait
 * for track ends, and writer start and finish calls. The writer calls turn failure into an
 * exception carrying the writer's reason or a message naming the path.
 */
#include "recorder/RecorderWaits.hpp"

#include <stdexcept>
#include <thread>

namespace vorlet {

namespace {

std::string writerReason(const MovieWriter& writer, const std::string& fallback) {
  std::string reason = writer.errorDescription();
  return reason.empty() ? fallback : reason;
}

}  // namespace

void waitForFirstFrame(OneShot<Unit>& signal, std::chrono::milliseconds limit, const std::string& what) {
  if (!signal.wait(limit)) throw std::runtime_error("Timed out waiting for the first " + what);
}

void waitForTracksToReach(const std::vector<TrackEnd>& trackEnds, const MediaTime& end,
                          std::chrono::milliseconds limit, std::chrono::milliseconds stallLimit) {
  using Clock = std::chrono::steady_clock;
  struct Watch {
    const TrackEnd* trackEnd;
    std::optional<MediaTime> last;
    Clock::time_point lastMoved;
  };
  const auto begun = Clock::now();
  std::vector<Watch> waiting;
  // Each watch starts with the track's current end and a last move at the start, so a track that
  // never grows is dropped once stallLimit passes.
  for (const TrackEnd& trackEnd : trackEnds) waiting.push_back({&trackEnd, (trackEnd)(), begun});
  while (true) {
    const auto now = Clock::now();
    std::erase_if(waiting, [&](Watch& watch) {
      const std::optional<MediaTime> current = (*watch.trackEnd)();
      if (current && compare(*current, end) >= 0) return true;
      if (current && (!watch.last || compare(*current, *watch.last) != 0)) {
        watch.last = current;
        watch.lastMoved = now;
      }
      return now - watch.lastMoved >= stallLimit;
    });
    // With the defaults, polling every 5 ms, a stalled track frees the wait after 150 ms, and the
    // loop returns at its first check past 400 ms.
    if (waiting.empty() || now - begun >= limit) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void finishWritingAndWait(MovieWriter& writer, const std::string& path, std::chrono::milliseconds limit) {
  // Shared with the completion, which may still run after a timed-out wait.
  auto finished = std::make_shared<OneShot<Unit>>();
  writer.finishWriting([finished] { finished->resume(Unit{}); });
  if (!finished->wait(limit)) throw std::runtime_error("Timed out finishing " + path);
  // A completion in time can still carry failure, read from the writer's status.
  if (writer.status() == MovieWriterStatus::failed) {
    throw std::runtime_error(writerReason(writer, "Cannot finish " + path));
  }
}

void startWritingOrThrow(MovieWriter& writer, const std::string& path) {
  if (!writer.startWriting()) throw std::runtime_error(writerReason(writer, "Cannot write " + path));
}

}  // namespace vorlet
