#include "platform/linux/ffmpeg/PngEncoder.hpp"

#include <png.h>

#include <cstring>

namespace vorlet {

namespace {
// png_image holds an opaque libpng state that must be freed on every path.
struct PngImageGuard {
  png_image image;
  PngImageGuard() {
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
  }
  ~PngImageGuard() { png_image_free(&image); }
};
}  // namespace

std::optional<std::vector<uint8_t>> PngEncoder::png(const Image& image) {
  if (image.width <= 0 || image.height <= 0 || image.width > (1 << 24) || image.height > (1 << 24))
    return std::nullopt;
  const size_t rowBytes = static_cast<size_t>(image.width) * 4;
  if (image.rgba.size() < rowBytes * static_cast<size_t>(image.height)) return std::nullopt;

  PngImageGuard guard;
  guard.image.width = static_cast<png_uint_32>(image.width);
  guard.image.height = static_cast<png_uint_32>(image.height);
  guard.image.format = PNG_FORMAT_RGBA;

  // First pass asks for the size, second writes into a buffer of that size.
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&guard.image, nullptr, &size, 0, image.rgba.data(),
                                 static_cast<png_int_32>(rowBytes), nullptr) ||
      size == 0)
    return std::nullopt;
  std::vector<uint8_t> bytes(size);
  if (!png_image_write_to_memory(&guard.image, bytes.data(), &size, 0, image.rgba.data(),
                                 static_cast<png_int_32>(rowBytes), nullptr))
    return std::nullopt;
  bytes.resize(size);
  return bytes;
}

}  // namespace vorlet
