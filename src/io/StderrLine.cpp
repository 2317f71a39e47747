#include "io/StderrLine.hpp"

#include <unistd.h>

#include <string>

#include "io/WriteFully.hpp"

namespace vorlet {

void writeStderrLine(std::string_view line) {
  std::string bytes;
  bytes.reserve(line.size() + 1);
  bytes.append(line);
  bytes.push_back('\n');
  // One write call for the line; only a partial write (a full pipe) needs more.
  writeFully(STDERR_FILENO, bytes.data(), bytes.size());
}

}  // namespace vorlet
