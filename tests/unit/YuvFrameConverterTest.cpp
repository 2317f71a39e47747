// Scaling into the stream's size: filling it, or fitted with black bars.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/linux/ffmpeg/YuvFrameConverter.hpp"

namespace vorlet {
namespace {

struct Rect {
  int x, y, width, height;
};

// A white BGRX picture.
std::vector<uint8_t> white(int width, int height) { return std::vector<uint8_t>(size_t(width) * height * 4, 0xff); }

// Fails unless the luma is bright exactly inside `inside` and black elsewhere.
void expectPicture(const VideoFrame& frame, const Rect& inside) {
  int wrong = 0;
  for (int y = 0; y < frame.height; ++y) {
    for (int x = 0; x < frame.width; ++x) {
      const bool in = x >= inside.x && x < inside.x + inside.width && y >= inside.y && y < inside.y + inside.height;
      const int luma = frame.planes[0][y * frame.strides[0] + x];
      if (in ? luma < 200 : luma > 20) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0) << "expected bright " << inside.width << "x" << inside.height << "+" << inside.x << "+"
                      << inside.y;
}

struct FitCase {
  int width, height, outWidth, outHeight;
  Rect expected;
};

class FitTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitTest, KeepsProportionsCentredWithBlackBars) {
  const FitCase c = GetParam();
  YuvFrameConverter converter(c.outWidth, c.outHeight);
  const auto pixels = white(c.width, c.height);
  const auto frame = converter.convert(pixels.data(), c.width * 4, c.width, c.height, /*fit=*/true);
  ASSERT_NE(frame, nullptr);
  ASSERT_EQ(frame->width, c.outWidth);
  ASSERT_EQ(frame->height, c.outHeight);
  expectPicture(*frame, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FitTest,
    ::testing::Values(FitCase{200, 50, 100, 100, {0, 37, 100, 25}},      // wider: bars above and below
                      FitCase{150, 300, 300, 200, {100, 0, 100, 200}},   // taller: bars left and right
                      FitCase{600, 400, 300, 200, {0, 0, 300, 200}},     // same proportions: no bars
                      FitCase{300, 200, 300, 200, {0, 0, 300, 200}},     // same size: as it is
                      FitCase{1, 1000, 100, 100, {49, 0, 1, 100}},       // never narrower than a pixel
                      FitCase{600, 200, 302, 224, {0, 61, 302, 101}}));  // rounded to whole pixels

TEST(YuvFrameConverter, BarsFollowTheLayoutOfEachPicture) {
  YuvFrameConverter converter(100, 100);
  const auto wide = white(200, 50), tall = white(50, 200);
  ASSERT_NE(converter.convert(wide.data(), 200 * 4, 200, 50, true), nullptr);
  // What was inside the wide picture is a bar beside the tall one.
  const auto frame = converter.convert(tall.data(), 50 * 4, 50, 200, true);
  ASSERT_NE(frame, nullptr);
  expectPicture(*frame, {37, 0, 25, 100});
}

TEST(YuvFrameConverter, WithoutFitFillsTheOutput) {
  YuvFrameConverter converter(100, 100);
  const auto wide = white(200, 50);
  ASSERT_NE(converter.convert(wide.data(), 200 * 4, 200, 50, true), nullptr);
  const auto frame = converter.convert(wide.data(), 200 * 4, 200, 50);
  ASSERT_NE(frame, nullptr);
  expectPicture(*frame, {0, 0, 100, 100});
}

}  // namespace
}  // namespace vorlet
