#include "recorder/RecorderWaits.hpp"

#include <stdexcept>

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

void finishWritingAndWait(MovieWriter& writer, const std::string& path, std::chrono::milliseconds limit) {
  // Shared with the completion, which may still run after a timed-out wait.
  auto finished = std::make_shared<OneShot<Unit>>();
  writer.finishWriting([finished] { finished->resume(Unit{}); });
  if (!finished->wait(limit)) throw std::runtime_error("Timed out finishing " + path);
  if (writer.status() == MovieWriterStatus::failed) {
    throw std::runtime_error(writerReason(writer, "Cannot finish " + path));
  }
}

void startWritingOrThrow(MovieWriter& writer, const std::string& path) {
  if (!writer.startWriting()) throw std::runtime_error(writerReason(writer, "Cannot write " + path));
}

}  // namespace vorlet
