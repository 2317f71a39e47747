#include "io/OutputLines.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace vorlet;
using namespace std::chrono_literals;

namespace {

// A pipe of one page that the test reads only when it says so, as a
// parent that stops reading its child's output.
class SlowReader {
 public:
  SlowReader() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    readEnd_ = fds[0];
    out = fdopen(fds[1], "w");
  }
  ~SlowReader() {
    if (out) std::fclose(out);
    close(readEnd_);
  }
  // Every complete line that arrives until none has come for `quiet`.
  std::vector<std::string> readLines(std::chrono::milliseconds quiet = 500ms) {
    std::vector<std::string> lines;
    for (;;) {
      pollfd fd{readEnd_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(quiet.count())) <= 0) break;
      char buffer[65536];
      const ssize_t n = read(readEnd_, buffer, sizeof buffer);
      if (n <= 0) break;
      pending_.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
        lines.push_back(pending_.substr(0, end));
        pending_.erase(0, end + 1);
      }
    }
    return lines;
  }

  std::FILE* out = nullptr;

 private:
  int readEnd_ = -1;
  std::string pending_;
};

std::vector<std::string> numbered(std::size_t count, std::size_t from = 0) {
  std::vector<std::string> lines;
  for (std::size_t i = from; i < from + count; ++i) lines.push_back("line " + std::to_string(i) + std::string(90, 'x'));
  return lines;
}

}  // namespace

// The fault this class is for: without the queue the first write past the
// pipe's page would block the writer until the reader came back.
TEST(OutputLines, AReaderThatStopsHoldsNoWriterBackAndGetsEveryLineInOrderLater) {
  SlowReader reader;
  std::optional<OutputLines> output(std::in_place, reader.out);
  const auto lines = numbered(3000);
  std::thread writer([&] {
    for (const auto& line : lines) output->write(line);
  });
  writer.join();  // returns although the pipe holds 40 of the lines
  testing::internal::CaptureStderr();
  EXPECT_EQ(reader.readLines(), lines);
  EXPECT_TRUE(output->waitUntilWritten(10s));
  output.reset();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(OutputLines, BeyondItsBoundLinesAreDroppedAndOneLineSaysHowMany) {
  SlowReader reader;
  OutputLines output(reader.out);
  const std::size_t total = OutputLines::kMaxQueuedLines + 500;
  const auto lines = numbered(total);
  testing::internal::CaptureStderr();
  for (const auto& line : lines) output.write(line);
  // What arrives is the lines in order up to the first one dropped.
  const auto received = reader.readLines();
  ASSERT_TRUE(output.waitUntilWritten(10s));
  ASSERT_LT(received.size(), total);
  EXPECT_EQ(received, std::vector<std::string>(lines.begin(), lines.begin() + received.size()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Standard output was not read in time: " +
                                                        std::to_string(total - received.size()) + " lines dropped\n");
  // The stall is over: lines flow again, without another word.
  testing::internal::CaptureStderr();
  const auto after = numbered(10, total);
  for (const auto& line : after) output.write(line);
  EXPECT_EQ(reader.readLines(), after);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(OutputLines, FinishGivesUpOnAReaderThatDoesNotReadAndSaysWhatWasLost) {
  SlowReader reader;
  OutputLines output(reader.out);
  const auto lines = numbered(1000);
  for (const auto& line : lines) output.write(line);
  testing::internal::CaptureStderr();
  output.finish(200ms);  // returns: nobody reads
  const std::string said = testing::internal::GetCapturedStderr();
  output.write("after the end");
  // The pipe's page, and perhaps the line whose write was under way, came
  // through; everything else is counted, once.
  const auto received = reader.readLines();
  EXPECT_EQ(received, std::vector<std::string>(lines.begin(), lines.begin() + received.size()));
  const std::string prefix = "Standard output was not read in time: ";
  ASSERT_EQ(said.rfind(prefix, 0), 0u) << said;
  const std::size_t lost = std::stoul(said.substr(prefix.size()));
  EXPECT_TRUE(received.size() + lost == lines.size() || received.size() + lost == lines.size() + 1)
      << received.size() << " + " << lost;
  EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
}

TEST(OutputLines, AClosedReaderStopsTheWritingWithoutAWord) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  close(fds[0]);
  std::FILE* closed = fdopen(fds[1], "w");
  {
    // SIGPIPE is ignored by the agent; here it is blocked for this thread
    // and the writer thread it starts.
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    OutputLines gone(closed);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 100; ++i) gone.write("to nobody");
    EXPECT_TRUE(gone.waitUntilWritten(10s));
    gone.finish(1s);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  std::fclose(closed);
}
