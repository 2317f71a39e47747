/*
 * Checks outputReaderGone on a writable stream. It must report true only once the other end of a
 * pipe or socket pair is closed, and false for a file and for a full pipe whose reader is still
 * open.
 */
#include "io/OutputReader.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

namespace vorlet {
namespace {

// A stream on one end of a pipe or socket pair, and the other end.
struct Ends {
  std::FILE* stream = nullptr;
  int other = -1;
  ~Ends() {
    if (stream) std::fclose(stream);
    if (other >= 0) close(other);
  }
  void closeOther() {
    // `other` is reset to -1 so the destructor does not close the descriptor a second time.
    close(other);
    other = -1;
  }
};

TEST(OutputReader, GoneOnlyOnceTheReadingEndIsClosed) {
  {
    SCOPED_TRACE("pipe");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Ends ends{fdopen(fds[1], "w"), fds[0]};
    EXPECT_FALSE(outputReaderGone(ends.stream));
    ends.closeOther();
    EXPECT_TRUE(outputReaderGone(ends.stream));
  }
  {
    SCOPED_TRACE("socket pair, as some parents start a child");
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Ends ends{fdopen(fds[0], "w"), fds[1]};
    EXPECT_FALSE(outputReaderGone(ends.stream));
    ends.closeOther();
    EXPECT_TRUE(outputReaderGone(ends.stream));
  }
  {
    SCOPED_TRACE("file");
    std::FILE* file = std::tmpfile();
    EXPECT_FALSE(outputReaderGone(file));
    std::fclose(file);
  }
}

// The non-blocking pipe is filled until a write fails, so a full pipe must not be mistaken for one
// whose reader has gone.
TEST(OutputReader, AFullPipeWithItsReaderIsNotGone) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  Ends ends{fdopen(fds[1], "w"), fds[0]};
  const char block[4096] = {};
  while (::write(fds[1], block, sizeof block) > 0) {
  }
  EXPECT_FALSE(outputReaderGone(ends.stream));
}

}  // namespace
}  // namespace vorlet
