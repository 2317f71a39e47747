#include <cstdlib>
#include <sstream>

#include "SyntheticCaptureDevices.hpp"
#include "platform/linux/LinuxPlatform.hpp"

namespace vorlet {

// The test build's platform: the real services, plus the synthetic capture
// devices named in VORLET_TEST_DEVICES (comma-separated kinds), listed after
// the real ones.
std::shared_ptr<Platform> makeProcessPlatform() {
  auto platform = makeLinuxPlatform();
  const char* kinds = std::getenv("VORLET_TEST_DEVICES");
  if (!kinds || !*kinds) return platform;

  std::vector<std::string> names;
  std::stringstream list(kinds);
  std::string kind;
  while (std::getline(list, kind, ',')) {
    if (!kind.empty()) names.push_back(kind);
  }
  addSyntheticDevices(*platform, names);
  return platform;
}

}  // namespace vorlet
