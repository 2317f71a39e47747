#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/linux/x11/X11SeenDesktop.hpp"

using namespace vorlet;

namespace {

constexpr int kWidth = 64, kHeight = 32;

// A desktop whose blue grows to the right: 0xff0000BB with BB = 2 * x.
std::vector<uint32_t> gradient() {
  std::vector<uint32_t> pixels(kWidth * kHeight);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) pixels[y * kWidth + x] = 0xff000000u | static_cast<uint32_t>(2 * x);
  }
  return pixels;
}

std::vector<uint32_t> filled(const X11SeenDesktop& seen, const PixelRect& rect) {
  std::vector<uint32_t> out(static_cast<size_t>(rect.width) * rect.height);
  seen.fill(rect, reinterpret_cast<uint8_t*>(out.data()), rect.width * 4, 0xff123456u);
  return out;
}

}  // namespace

TEST(X11SeenDesktopTest, PixelsSeenUncoveredComeBackAsTheyWere) {
  X11SeenDesktop seen;
  seen.reset(kWidth, kHeight);
  const auto screen = gradient();
  seen.learn(reinterpret_cast<const uint8_t*>(screen.data()), kWidth * 4, {}, 0);
  const auto out = filled(seen, PixelRect{10, 5, 20, 10});
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 20; ++x) EXPECT_EQ(out[y * 20 + x], screen[(y + 5) * kWidth + x + 10]) << x << "," << y;
  }
}

TEST(X11SeenDesktopTest, AWindowAndItsShadowMarginAreNotLearned) {
  X11SeenDesktop seen;
  seen.reset(kWidth, kHeight);
  auto screen = gradient();
  // The window (white) and its shadow (black) over the desktop.
  for (int y = 8; y < 24; ++y) {
    for (int x = 16; x < 48; ++x) screen[y * kWidth + x] = (x >= 20 && x < 44 && y >= 10 && y < 22) ? 0xffffffffu : 0xff000000u;
  }
  seen.learn(reinterpret_cast<const uint8_t*>(screen.data()), kWidth * 4, {PixelRect{20, 10, 24, 12}}, 4);
  const auto out = filled(seen, PixelRect{16, 16, 32, 1});
  for (int x = 0; x < 32; ++x) {
    const uint32_t blue = out[x] & 0xff;
    // Never white nor the shadow: between the seen desktop on both sides,
    // and never brighter or darker than it.
    EXPECT_EQ(out[x] & 0xffffff00u, 0xff000000u) << x;
    EXPECT_GE(blue, 2u * 15) << x;
    EXPECT_LE(blue, 2u * 48) << x;
  }
  // Nearest seen pixels decide: next to the left edge, near the left value.
  EXPECT_NEAR(static_cast<int>(out[0] & 0xff), 2 * 15, 4);
  EXPECT_NEAR(static_cast<int>(out[31] & 0xff), 2 * 48, 4);
}

TEST(X11SeenDesktopTest, NothingSeenGivesTheFallback) {
  X11SeenDesktop seen;
  seen.reset(kWidth, kHeight);
  const auto out = filled(seen, PixelRect{0, 0, 8, 4});
  for (uint32_t pixel : out) EXPECT_EQ(pixel, 0xff123456u);
}
