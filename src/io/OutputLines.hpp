#pragma once
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

namespace vorlet {

// The lines of one output stream, written in order by a thread of their
// own, so that no writer ever waits for the reader: a parent that stops
// reading its pipe holds back nothing but these lines. The queue is
// bounded; a line that finds it full is dropped, and once the queue has
// emptied again (or at finish()) one standard-error line says how many were
// dropped. Every channel on the process's standard output shares
// standardOutput(), so lines from all of them keep one order.
class OutputLines {
 public:
  static constexpr std::size_t kMaxQueuedBytes = std::size_t{4} << 20;
  static constexpr std::size_t kMaxQueuedLines = 16384;
  // How long the end of the process, or of an OutputLines, waits for a
  // reader to take the lines still queued.
  static constexpr std::chrono::seconds kFinishLimit{2};

  explicit OutputLines(std::FILE* out);
  // finish(kFinishLimit); a write still blocked then completes on its own.
  ~OutputLines();
  OutputLines(const OutputLines&) = delete;
  OutputLines& operator=(const OutputLines&) = delete;

  // The writer of the process's standard output, for its whole life.
  static const std::shared_ptr<OutputLines>& standardOutput();

  // Queues one line (its line feed is added) and returns at once. Once a
  // write has failed (the reader went away) every later line is dropped
  // without a word, as it would fail the same way.
  void write(std::string line);
  // Waits until no line is queued or being written, at most limit. True
  // when that was reached.
  bool waitUntilWritten(std::chrono::milliseconds limit);
  // For the end: waits as waitUntilWritten(), then drops what is left and
  // refuses further lines; one standard-error line says how many lines
  // were dropped if any were.
  void finish(std::chrono::milliseconds limit);

 private:
  struct Queue;
  // The writer thread's loop; it holds the queue, so it may outlive this
  // object while a write nobody reads blocks.
  static void writeLines(const std::shared_ptr<Queue>& queue);

  const std::shared_ptr<Queue> queue_;
};

}  // namespace vorlet
