#pragma once
#include <cstdint>

namespace vorlet {

// A rectangle in whole points, as the parent's requests and the metadata
// carry it. Records of this one shape stay distinct types through Kind.
template <typename Kind>
struct IntegerRect {
  int64_t x = 0;
  int64_t y = 0;
  int64_t width = 0;
  int64_t height = 0;
  bool operator==(const IntegerRect&) const = default;
};

}  // namespace vorlet
