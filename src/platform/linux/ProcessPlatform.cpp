/*
 * Builds this process's platform services from the Linux wiring.
 */
#include "platform/linux/LinuxPlatform.hpp"

namespace vorlet {

std::shared_ptr<Platform> makeProcessPlatform() { return makeLinuxPlatform(); }

}  // namespace vorlet
