#pragma once
#include <exception>
#include <functional>
#include <string>

namespace vorlet {

// What the action threw, as its what() text; "" when it returned.
inline std::string errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

}  // namespace vorlet
