/*
 * Tests two Linux icon converters. largestIconImage reads a flat list of width, height and then
 * width*height ARGB words, and returns the largest complete image as RGBA bytes.
 * iconFromPixmapPixels turns pixel values into RGBA through a PixelLayout's depth and channel
 * masks, with an optional mask that sets transparency.
 */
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

using vorlet::iconFromPixmapPixels;
using vorlet::PixelLayout;

TEST(LinuxAppIcons, ABitmapIconIsBlackOnWhiteAndItsMaskMakesTheRestTransparent) {
  PixelLayout bitmap;
  bitmap.depth = 1;
  std::vector<uint8_t> mask = {1, 1, 0};
  // At depth 1, a set bit is black and a clear one is white. Mask 0 makes the third pixel fully
  // transparent.
  auto image = iconFromPixmapPixels(3, 1, {1, 0, 1}, bitmap, &mask);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->rgba, (std::vector<uint8_t>{0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 0}));
  auto unmasked = iconFromPixmapPixels(3, 1, {1, 0, 1}, bitmap, nullptr);
  ASSERT_TRUE(unmasked);
  // Without a mask, the third pixel's alpha is 255.
  EXPECT_EQ(unmasked->rgba[11], 255);
}

TEST(LinuxAppIcons, AColourIconIsReadThroughTheVisualsMasks) {
  PixelLayout rgb565{16, 0xF800, 0x07E0, 0x001F, 0};
  // 0xF800 fills the red mask, giving red 255. 0x07FF fills the green and blue masks. With no
  // alpha mask, alpha is 255.
  auto image = iconFromPixmapPixels(2, 1, {0xF800, 0x07FF}, rgb565, nullptr);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->rgba, (std::vector<uint8_t>{255, 0, 0, 255, 0, 255, 255, 255}));
  PixelLayout argb{32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000};
  auto translucent = iconFromPixmapPixels(1, 1, {0x80102030}, argb, nullptr);
  ASSERT_TRUE(translucent);
  EXPECT_EQ(translucent->rgba, (std::vector<uint8_t>{0x10, 0x20, 0x30, 0x80}));
}

TEST(LinuxAppIcons, PixelsThatDoNotFitTheSizeGiveNoIcon) {
  PixelLayout layout;
  std::vector<uint8_t> shortMask = {1};
  EXPECT_FALSE(iconFromPixmapPixels(2, 2, {1, 2, 3}, layout, nullptr));
  EXPECT_FALSE(iconFromPixmapPixels(0, 0, {}, layout, nullptr));
  EXPECT_FALSE(iconFromPixmapPixels(2, 1, {1, 2}, layout, &shortMask));
  // The cases are three pixels for a 2x2 size, a zero size, a one-entry mask for two pixels, and a
  // depth-8 layout with no channel masks.
  EXPECT_FALSE(iconFromPixmapPixels(1, 1, {1}, PixelLayout{8, 0, 0, 0, 0}, nullptr));
}
