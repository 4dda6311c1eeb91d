// Pictures as plain RGBA pixels: decoding the embedded and downloaded ones,
// scaling them with a Lanczos filter, and saving screenshots.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace vexa {

// 8-bit RGBA with unmultiplied alpha, rows top to bottom, no padding.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes

  friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

struct ImageSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// Decodes a PNG or JPEG picture to RGBA; the error is the decoder's reason.
Result<RgbaImage> decode_image(std::span<const unsigned char> bytes);
// Reads only the picture's header: its size, or why it is no picture.
Result<ImageSize> probe_image(std::span<const unsigned char> bytes);

// The largest size within `bounds` with the aspect ratio of `size` (rounded,
// at least 1 by 1). A square picture fills a square bound exactly.
ImageSize fit_within(ImageSize size, ImageSize bounds);

// Resamples to `width` by `height` with a Lanczos filter of radius 3,
// filtering in premultiplied alpha so transparent pixels leave no dark fringe.
// Same size returns a copy; an empty source or target gives an empty picture.
RgbaImage resize_lanczos3(const RgbaImage& image, int width, int height);

// Writes the picture to `path` in the format its extension names (.png, .jpg,
// .jpeg, .bmp, .tga; case ignored). The error says why, as a codec would.
Status save_image(const std::string& path, const RgbaImage& image);

}  // namespace vexa
