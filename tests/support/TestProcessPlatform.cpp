#include <cstdlib>
#include <sstream>

#include "SyntheticCaptureDevices.hpp"
#include "io/StderrLine.hpp"
#include "platform/linux/LinuxPlatform.hpp"

namespace vorlet {

// The test build's platform: the real services, plus the synthetic capture
// devices named in VORLET_TEST_DEVICES (comma-separated kinds), listed after
// the real ones.
std::shared_ptr<Platform> makeProcessPlatform() {
  auto platform = makeLinuxPlatform();
  const char* kinds = std::getenv("VORLET_TEST_DEVICES");
  if (!kinds || !*kinds) return platform;

  auto synthetic = std::make_shared<SyntheticCaptureDevices>();
  std::stringstream list(kinds);
  std::string kind;
  while (std::getline(list, kind, ',')) {
    if (kind.empty()) continue;
    if (auto device = makeSyntheticCaptureDevice(kind)) {
      synthetic->add(device);
    } else {
      writeStderrLine("Unknown test device kind: " + kind);
    }
  }
  std::vector<std::shared_ptr<CaptureDevices>> parts;
  if (platform->captureDevices) parts.push_back(platform->captureDevices);
  parts.push_back(synthetic);
  platform->captureDevices = std::make_shared<CompositeCaptureDevices>(std::move(parts));
  return platform;
}

}  // namespace vorlet
