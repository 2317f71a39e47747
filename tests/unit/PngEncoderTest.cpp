/*
 * Encodes an RGBA Image to PNG bytes and reads the result back with libpng's simplified API to
 * compare every pixel. Encoding returns no value for an empty image or one whose pixel buffer is
 * too short.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>

#include "platform/linux/ffmpeg/PngEncoder.hpp"

using vorlet::Image;
using vorlet::PngEncoder;

namespace {
// Returns the decoded RGBA bytes, or an empty vector if reading fails. width and height are set
// only on success.
std::vector<uint8_t> decodeRgba(const std::vector<uint8_t>& png, int& width, int& height) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return {};
  }
  width = static_cast<int>(image.width);
  height = static_cast<int>(image.height);
  return pixels;
}
}  // namespace

TEST(PngEncoder, RoundTripsRgbaPixelsWithAlpha) {
  Image image{3, 2, {}};
  // Each pixel gets a different alpha value, so dropping or premultiplying alpha would change the
  // decoded bytes.
  for (int i = 0; i < 6; ++i) image.rgba.insert(image.rgba.end(), {uint8_t(i * 40), uint8_t(255 - i), 7, uint8_t(i * 50)});
  auto png = PngEncoder().png(image);
  ASSERT_TRUE(png.has_value());
  const uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  ASSERT_GE(png->size(), 8u);
  // The encoded bytes must begin with the eight-byte PNG signature.
  EXPECT_EQ(0, std::memcmp(png->data(), signature, 8));
  int w = 0, h = 0;
  EXPECT_EQ(decodeRgba(*png, w, h), image.rgba);
  EXPECT_EQ(w, 3);
  EXPECT_EQ(h, 2);
}

TEST(PngEncoder, RefusesEmptyOrShortImages) {
  PngEncoder encoder;
  EXPECT_FALSE(encoder.png(Image{0, 0, {}}).has_value());
  // A 2 by 2 RGBA image needs 16 bytes, so a 15-byte buffer is one byte short and must yield no
  // value.
  EXPECT_FALSE(encoder.png(Image{2, 2, std::vector<uint8_t>(15)}).has_value());
}
