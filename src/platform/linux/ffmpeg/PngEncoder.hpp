#pragma once
#include "platform/WindowImages.hpp"

namespace vorlet {

// PNG encoding with libpng: 8-bit RGBA, no interlacing.
class PngEncoder : public ImageEncoder {
 public:
  std::optional<std::vector<uint8_t>> png(const Image& image) override;
};

}  // namespace vorlet
