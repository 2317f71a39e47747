#pragma once
#include <cstdint>
#include <optional>
#include <vector>

namespace vorlet {

class AppIcons {
 public:
  virtual ~AppIcons() = default;
  // PNG bytes of the icon of the running application with this pid; absent
  // when there is no such application or it has no icon.
  virtual std::optional<std::vector<uint8_t>> iconPng(int32_t pid) = 0;
};

}  // namespace vorlet
