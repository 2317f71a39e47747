#include <string>
#include <vector>

#include "cli/CommandTree.hpp"
#include "platform/Application.hpp"
#include "platform/Memory.hpp"
#include "platform/Platform.hpp"
#include "platform/TerminationSignals.hpp"

int main(int argc, char** argv) {
  // First of all: the signals must be blocked before any thread starts.
  auto signals = vorlet::TerminationSignals::install();
  vorlet::mapLargeBlocksApart();
  std::vector<std::string> arguments(argv + 1, argv + argc);
  auto platform = vorlet::makeProcessPlatform();
  platform->terminationSignals = std::move(signals);
  int code = vorlet::runCommandLine(platform, arguments);
  vorlet::Application::terminate(code);
}
