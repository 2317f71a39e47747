#include "platform/linux/LinuxPlatform.hpp"

namespace vorlet {

// The test build's platform: the real services, plus synthetic capture
// devices once they exist.
std::shared_ptr<Platform> makeProcessPlatform() { return makeLinuxPlatform(); }

}  // namespace vorlet
