#include "io/OutputLines.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <string>
#include <utility>

#include "io/StderrLine.hpp"
#include "io/WriteFully.hpp"
#include "base/Tasks.hpp"
#include "base/ThreadSafety.hpp"

namespace vorlet {

struct OutputLines::Queue {
  Queue(std::FILE* stream, int fd) : stream(stream), fd(fd) {}

  // One line, whole; false when the stream refused it.
  bool put(const std::string& line) const {
    if (fd >= 0) return writeFully(fd, line.data(), line.size());
    // A stream without a descriptor lives in memory and never blocks.
    return std::fwrite(line.data(), 1, line.size(), stream) == line.size() && std::fflush(stream) == 0;
  }

  // Writes the oldest line unless another thread is writing one. False
  // when there was nothing to do. Lets go of the mutex while it writes.
  bool writeNext() REQUIRES(mutex) {
    if (writing || lines.empty()) return false;
    std::string line = std::move(lines.front());
    lines.pop_front();
    writing = true;
    mutex.unlock();
    const bool written = put(line);
    mutex.lock();
    bytes -= line.size();
    if (!written) {
      failed = true;
      lines.clear();
      bytes = 0;
      dropped = 0;
    }
    if (lines.empty() && dropped > 0) {
      // The reader caught up: the stall is over, say what it cost. Still
      // "writing" meanwhile, so that whoever waits for the queue waits for
      // this line too.
      const std::size_t count = std::exchange(dropped, 0);
      mutex.unlock();
      reportDropped(count);
      mutex.lock();
    }
    writing = false;
    changed.notify_all();
    return true;
  }

  static void reportDropped(std::size_t count) {
    writeStderrLine("Standard output was not read in time: " + std::to_string(count) + " line" +
                    (count == 1 ? "" : "s") + " dropped");
  }

  std::FILE* const stream;
  const int fd;
  Mutex mutex;
  // Lines queued or written, the end: whoever waits on the queue wakes.
  std::condition_variable changed;
  std::deque<std::string> lines GUARDED_BY(mutex);
  std::size_t bytes GUARDED_BY(mutex) = 0;  // queued and being written
  std::size_t dropped GUARDED_BY(mutex) = 0;  // since the last report
  bool writing GUARDED_BY(mutex) = false;
  bool failed GUARDED_BY(mutex) = false;
  bool finished GUARDED_BY(mutex) = false;
  bool writerStarted GUARDED_BY(mutex) = false;
};

OutputLines::OutputLines(std::FILE* out) : queue_(std::make_shared<Queue>(out, fileno(out))) {}

OutputLines::~OutputLines() { finish(kFinishLimit); }

const std::shared_ptr<OutputLines>& OutputLines::standardOutput() {
  // Never destroyed: writers may still use it while the process exits.
  static const auto* const writer = new std::shared_ptr<OutputLines>(std::make_shared<OutputLines>(stdout));
  return *writer;
}

void OutputLines::write(std::string line) {
  line.push_back('\n');
  Queue& q = *queue_;
  MutexLock lock(q.mutex);
  if (q.failed || q.finished) return;
  // One line always fits, however long, so an empty queue takes anything.
  const bool busy = q.writing || !q.lines.empty();
  if (busy && (q.lines.size() >= kMaxQueuedLines || q.bytes + line.size() > kMaxQueuedBytes)) {
    ++q.dropped;
    return;
  }
  q.bytes += line.size();
  q.lines.push_back(std::move(line));
  if (!q.writerStarted) {
    try {
      runOnDetachedThread([queue = queue_] { writeLines(queue); }, "output-lines");
      q.writerStarted = true;
    } catch (const std::exception&) {
      // Without a thread of its own the line goes out from here, as it
      // would have without the queue.
      while (q.writeNext()) {
      }
      return;
    }
  }
  q.changed.notify_all();
}

void OutputLines::writeLines(const std::shared_ptr<Queue>& queue) {
  Queue& q = *queue;
  MutexLock lock(q.mutex);
  for (;;) {
    // A caller that had to write without this thread may still be at it.
    while ((q.lines.empty() || q.writing) && !q.finished) lock.wait(q.changed);
    if (q.lines.empty()) return;
    q.writeNext();
  }
}

bool OutputLines::waitUntilWritten(std::chrono::milliseconds limit) {
  Queue& q = *queue_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  MutexLock lock(q.mutex);
  while ((q.writing || !q.lines.empty()) && lock.waitUntil(q.changed, deadline) != std::cv_status::timeout) {
  }
  return !q.writing && q.lines.empty();
}

void OutputLines::finish(std::chrono::milliseconds limit) {
  waitUntilWritten(limit);
  Queue& q = *queue_;
  std::size_t count = 0;
  {
    MutexLock lock(q.mutex);
    if (q.finished) return;
    q.finished = true;
    // A line still being written counts as lost: the reader may never take
    // its end.
    if (!q.failed) count = q.dropped + q.lines.size() + (q.writing ? 1 : 0);
    q.lines.clear();
    q.dropped = 0;
    q.changed.notify_all();
  }
  if (count > 0) Queue::reportDropped(count);
}

}  // namespace vorlet
