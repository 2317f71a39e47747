#include "cli/CommandTree.hpp"

#include "io/StderrLine.hpp"

namespace vorlet {

int runCommandLine(Platform&, const std::vector<std::string>&) {
  writeStderrLine("vorlet-agent: the command line is not available yet");
  return 1;
}

}  // namespace vorlet
