#include "platform/linux/x11/X11SeenDesktop.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace vorlet {


void X11SeenDesktop::reset(int width, int height) {
  width_ = std::max(0, width);
  height_ = std::max(0, height);
  pixels_.assign(static_cast<size_t>(width_) * height_, 0);
  seen_.assign(static_cast<size_t>(width_) * height_, 0);
}

void X11SeenDesktop::learn(const uint8_t* pixels, int stride, const std::vector<PixelRect>& covered, int margin) {
  std::vector<std::pair<int, int>> cuts;
  for (int y = 0; y < height_; ++y) {
    cuts.clear();
    for (const PixelRect& r : covered) {
      if (y >= r.y - margin && y < r.y + r.height + margin) cuts.emplace_back(r.x - margin, r.x + r.width + margin);
    }
    std::sort(cuts.begin(), cuts.end());
    const uint8_t* row = pixels + static_cast<size_t>(y) * stride;
    const size_t base = static_cast<size_t>(y) * width_;
    int x = 0;
    for (auto [cut0, cut1] : cuts) {
      cut0 = std::clamp(cut0, 0, width_);
      if (cut0 > x) {
        std::memcpy(pixels_.data() + base + x, row + static_cast<size_t>(x) * 4, static_cast<size_t>(cut0 - x) * 4);
        std::fill(seen_.begin() + static_cast<std::ptrdiff_t>(base + x), seen_.begin() + static_cast<std::ptrdiff_t>(base + cut0), 1);
      }
      x = std::max(x, std::clamp(cut1, 0, width_));
    }
    if (x < width_) {
      std::memcpy(pixels_.data() + base + x, row + static_cast<size_t>(x) * 4, static_cast<size_t>(width_ - x) * 4);
      std::fill(seen_.begin() + static_cast<std::ptrdiff_t>(base + x), seen_.begin() + static_cast<std::ptrdiff_t>(base + width_), 1);
    }
  }
}

void X11SeenDesktop::fill(const PixelRect& rect, uint8_t* out, int outStride, uint32_t fallback) const {
  const auto seen = [&](int x, int y) {
    return x >= 0 && y >= 0 && x < width_ && y < height_ && seen_[static_cast<size_t>(y) * width_ + x];
  };
  const auto at = [&](int x, int y) { return pixels_[static_cast<size_t>(y) * width_ + x]; };
  if (rect.width <= 0 || rect.height <= 0) return;
  // For each pixel of the rect, the nearest seen pixel above and below it in
  // its column (-1: none), found in one pass per direction.
  const size_t count = static_cast<size_t>(rect.width) * rect.height;
  std::vector<int> above(count, -1), below(count, -1);
  for (int column = 0; column < rect.width; ++column) {
    const int x = rect.x + column;
    if (x < 0 || x >= width_) continue;
    int last = rect.y - 1;
    while (last >= 0 && !seen(x, last)) --last;
    for (int row = 0; row < rect.height; ++row) {
      if (seen(x, rect.y + row)) last = rect.y + row;
      above[static_cast<size_t>(row) * rect.width + column] = last;
    }
    last = rect.y + rect.height;
    while (last < height_ && !seen(x, last)) ++last;
    if (last >= height_) last = -1;
    for (int row = rect.height - 1; row >= 0; --row) {
      if (seen(x, rect.y + row)) last = rect.y + row;
      below[static_cast<size_t>(row) * rect.width + column] = last;
    }
  }
  std::vector<int> right(static_cast<size_t>(rect.width));
  for (int row = 0; row < rect.height; ++row) {
    const int y = rect.y + row;
    auto* to = reinterpret_cast<uint32_t*>(out + static_cast<size_t>(row) * outStride);
    if (y < 0 || y >= height_) {
      std::fill(to, to + rect.width, fallback);
      continue;
    }
    int last = rect.x + rect.width;
    while (last < width_ && !seen(last, y)) ++last;
    if (last >= width_) last = -1;
    for (int column = rect.width - 1; column >= 0; --column) {
      if (seen(rect.x + column, y)) last = rect.x + column;
      right[static_cast<size_t>(column)] = last;
    }
    int left = rect.x - 1;
    while (left >= 0 && !seen(left, y)) --left;
    for (int column = 0; column < rect.width; ++column) {
      const int x = rect.x + column;
      if (seen(x, y)) {
        left = x;
        to[column] = at(x, y);
        continue;
      }
      // Never seen: the nearest seen pixels on the four sides, each
      // weighing by the inverse square of its distance, so the nearest
      // decides most (a desktop's gradients are smooth, not straight).
      const size_t index = static_cast<size_t>(row) * rect.width + column;
      const int candidates[4][2] = {{left, y}, {right[static_cast<size_t>(column)], y}, {x, above[index]}, {x, below[index]}};
      double weights = 0, sum[4] = {0, 0, 0, 0};
      for (const auto& [cx, cy] : candidates) {
        if (cx < 0 || cy < 0 || cx >= width_ || cy >= height_ || !seen(cx, cy)) continue;
        const double distance = std::abs(cx - x) + std::abs(cy - y);
        const double weight = 1.0 / (distance * distance);
        const uint32_t value = at(cx, cy);
        for (int channel = 0; channel < 4; ++channel) sum[channel] += weight * ((value >> (8 * channel)) & 0xff);
        weights += weight;
      }
      if (weights == 0) {
        to[column] = fallback;
        continue;
      }
      uint32_t value = 0;
      for (int channel = 0; channel < 4; ++channel) {
        value |= static_cast<uint32_t>(std::lround(sum[channel] / weights)) << (8 * channel);
      }
      to[column] = value;
    }
  }
}

}  // namespace vorlet
