#include "protocol/Messages.hpp"

#include "platform/Geometry.hpp"

namespace vorlet {

ScreenshotMessage makeScreenshotMessage(std::string name, double x, double y) {
  ScreenshotMessage message;
  message.name = std::move(name);
  message.x = truncateTowardZero(x);
  message.y = truncateTowardZero(y);
  return message;
}

}  // namespace vorlet
