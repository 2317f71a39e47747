#pragma once
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/StopOrder.hpp"
#include "base/ThreadSafety.hpp"

namespace vorlet {

// The lines of one input stream, read through one buffer for every reader.
// Input is read from the descriptor in chunks, so bytes of lines not yet
// asked for wait here; whoever reads next gets them, in order, each once.
// That is why every channel on the process's standard input shares
// standardInput(): a command that takes over the conversation continues
// exactly where the one before it stopped.
class InputLines {
 public:
  // Longest line read; the rest of a longer line is skipped unread.
  static constexpr std::size_t kMaxLineBytes = std::size_t{4} << 20;

  enum class Result { line, tooLong, end, stopped };

  explicit InputLines(std::FILE* in);
  InputLines(const InputLines&) = delete;
  InputLines& operator=(const InputLines&) = delete;

  // The reader of the process's standard input, for the process's whole
  // life.
  static const std::shared_ptr<InputLines>& standardInput();

  // Blocks for the next line (without its line feed). At the end of input
  // (also a read error) gives `end`, now and at every later call, and never
  // reads again. With a stop order given, gives `stopped` instead of
  // waiting; lines already here stay for a later reader.
  Result readLine(std::string& line, const StopOrder* stopOrder);
  // True once the end of input has been met: no line can come any more.
  bool atEnd() const { return atEnd_.load(); }

 private:
  enum class Fill { data, end, stopped };
  Fill fillReadBuffer(const StopOrder* stopOrder) REQUIRES(readMutex_);

  std::FILE* const in_;
  std::atomic<bool> atEnd_{false};
  Mutex readMutex_;
  std::vector<char> readBuffer_ GUARDED_BY(readMutex_);
  std::size_t readPos_ GUARDED_BY(readMutex_) = 0;
  std::size_t readEnd_ GUARDED_BY(readMutex_) = 0;
  // The line read so far, kept across a stop order that came mid-line.
  std::string partial_ GUARDED_BY(readMutex_);
  bool partialStarted_ GUARDED_BY(readMutex_) = false;
  bool partialTooLong_ GUARDED_BY(readMutex_) = false;
};

}  // namespace vorlet
