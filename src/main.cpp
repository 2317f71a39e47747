#include <string>
#include <vector>

#include "cli/CommandTree.hpp"
#include "platform/Application.hpp"
#include "platform/Memory.hpp"
#include "platform/Platform.hpp"

int main(int argc, char** argv) {
  vorlet::mapLargeBlocksApart();
  std::vector<std::string> arguments(argv + 1, argv + argc);
  auto platform = vorlet::makeProcessPlatform();
  int code = vorlet::runCommandLine(platform, arguments);
  vorlet::Application::terminate(code);
}
