#include <gtest/gtest.h>

#include "platform/linux/LinuxAppIcons.hpp"

using vorlet::largestIconImage;

TEST(LinuxAppIcons, TakesTheLargestCompleteImageAsRgba) {
  // 1x1 blue, 2x1 half-transparent red, 1x2 truncated (only one pixel present).
  std::vector<uint32_t> items = {1, 1, 0xFF0000FF, 2, 1, 0x80FF0000, 0x80FF0000, 1, 2, 0xFFFFFFFF};
  auto image = largestIconImage(items);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 2);
  EXPECT_EQ(image->height, 1);
  EXPECT_EQ(image->rgba, (std::vector<uint8_t>{0xFF, 0, 0, 0x80, 0xFF, 0, 0, 0x80}));
}

TEST(LinuxAppIcons, NoCompleteImageGivesNothing) {
  for (const auto& items : std::vector<std::vector<uint32_t>>{
           {}, {16}, {0, 0}, {2, 2, 1, 2, 3}, {0xFFFFFFFF, 0xFFFFFFFF, 1}}) {
    EXPECT_FALSE(largestIconImage(items)) << items.size();
  }
}
