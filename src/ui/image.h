// Pictures as plain RGBA pixels: decoding the embedded and downloaded ones,
// scaling them with a Lanczos filter, and saving screenshots. JPEGs, which
// arrive from the network, go through libjpeg-turbo; PNGs are only ever our
// own embedded pictures.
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

// A JPEG whose header claims more pixels than this is refused before any
// pixel is decoded: 8 megapixels, as a 4096 × 2048 picture has (a 3840 × 2160
// frame fits). Even at its smallest scale the decoder reads every block, and
// for a progressive picture it holds every coefficient: at this bound that
// takes some 60 ms and 24 MB (48 MB without colour subsampling).
inline constexpr std::int64_t JPEG_PIXEL_LIMIT = 4096 * 2048;
// What the decoder may allocate for one picture (a progressive one keeps all
// its coefficients); a picture that needs more is refused.
inline constexpr long JPEG_MEMORY_LIMIT = 64L << 20;

// The size a JPEG's header gives, or why it is none; no pixel is decoded.
Result<ImageSize> probe_jpeg(std::span<const unsigned char> bytes);

// Decodes a JPEG at the smallest of the decoder's own scales (1/8, 1/4, 1/2,
// 1) that still gives at least `at_least` on both sides (full size when none
// does), so a large picture drawn small costs little. Refuses a picture over
// JPEG_PIXEL_LIMIT from its header. Damage that the decoder would paper over
// (a truncated scan, a bad code) is an error too: no half picture is shown.
Result<RgbaImage> decode_jpeg(std::span<const unsigned char> bytes, ImageSize at_least);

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
