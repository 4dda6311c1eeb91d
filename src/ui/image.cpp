/*
 * Decodes, measures, scales and encodes images held as 8-bit RGBA rows without padding. stb does
 * the reading and writing of formats, always through memory. Scaling runs in two passes, rows and
 * then columns, both driven by weight tables from `make_taps`, and works on premultiplied colour
 * so that transparent pixels do not tint their neighbours.
 */
#include "ui/image.h"

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>

namespace vexa {
namespace {

constexpr double kRadius = 3.0;

// The Lanczos kernel with three lobes; at 0.5 it gives 3 * 1 * 0.5 / 2.467, about 0.608. Zero is
// handled apart because the formula would divide zero by zero there.
double lanczos3(double x) {
  x = std::abs(x);
  if (x < 1e-9) return 1.0;
  if (x >= kRadius) return 0.0;
  double px = std::numbers::pi * x;
  return kRadius * std::sin(px) * std::sin(px / kRadius) / (px * px);
}

// The taps of one output sample: source indices (clamped to the edge) and
// their normalised weights.
struct Taps {
  std::vector<int> first;  // per output sample: offset into index/weight
  // Sample i owns entries first[i] to first[i] + count[i] - 1 of `index` and `weight`.
  std::vector<int> count;
  std::vector<int> index;
  std::vector<float> weight;
};

// Shrinking 4 pixels to 2 gives scale 2 and support 6. Output 0 is then centred at 0.5 and reaches
// from -5 to 6; the positions below 0 all become index 0, so one source index can appear several
// times and its weights add up. Both sizes must be positive.
Taps make_taps(int source, int target) {
  Taps t;
  double scale = static_cast<double>(source) / target;
  double stretch = std::max(scale, 1.0);  // widen the kernel when shrinking
  double support = kRadius * stretch;
  for (int i = 0; i < target; ++i) {
    // Pixel centres lie at half positions; the two halves keep the scaled image from shifting
    // against the source.
    double centre = (i + 0.5) * scale - 0.5;
    int lo = static_cast<int>(std::ceil(centre - support));
    int hi = static_cast<int>(std::floor(centre + support));
    t.first.push_back(static_cast<int>(t.index.size()));
    double sum = 0;
    std::size_t start = t.weight.size();
    for (int j = lo; j <= hi; ++j) {
      double w = lanczos3((j - centre) / stretch);
      if (w == 0.0) continue;
      t.index.push_back(std::clamp(j, 0, source - 1));
      t.weight.push_back(static_cast<float>(w));
      sum += w;
    }
    // The sampled kernel does not sum to exactly 1. Dividing by the sum keeps a flat area at its
    // own value.
    for (std::size_t k = start; k < t.weight.size(); ++k)
      t.weight[k] = static_cast<float>(t.weight[k] / sum);
    t.count.push_back(static_cast<int>(t.weight.size() - start));
  }
  return t;
}

// The bounds are long to match what lround returns, as clamp needs one type. Halves round away
// from zero, so 127.5 becomes 128.
std::uint8_t to_byte(double v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

std::string lower_extension(const std::string& path) {
  auto slash = path.find_last_of('/');
  auto dot = path.find_last_of('.');
  // A dot before the last slash belongs to a folder: "a.b/file" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// The stb write callback. An encoder may deliver its output in several pieces, so each is appended
// to the vector passed as context.
void append_bytes(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<unsigned char>*>(context);
  auto* bytes = static_cast<unsigned char*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

}  // namespace

Result<RgbaImage> decode_image(std::span<const unsigned char> bytes) {
  if (bytes.empty()) return fail("empty image data");
  // stb takes the length as an int, so a larger size must be refused before the cast.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return fail("image data too large");
  int w = 0, h = 0, channels = 0;
  // The 4 asks for RGBA whatever the file holds; `channels` receives the file's own count. The
  // pointer frees stb's buffer even if the copy below throws.
  std::unique_ptr<stbi_uc, void (*)(void*)> data(
      stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels, 4),
      stbi_image_free);
  if (!data) {
    const char* reason = stbi_failure_reason();
    return fail(reason ? reason : "unknown image format");
  }
  RgbaImage image{w, h, {}};
  image.pixels.assign(data.get(), data.get() + static_cast<std::size_t>(w) * h * 4);
  return image;
}

// Reads only enough to learn the size, so data that passes here can still fail in `decode_image`.
Result<ImageSize> probe_image(std::span<const unsigned char> bytes) {
  if (bytes.empty()) return fail("empty image data");
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return fail("image data too large");
  int w = 0, h = 0, channels = 0;
  if (!stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels)) {
    const char* reason = stbi_failure_reason();
    return fail(reason ? reason : "unknown image format");
  }
  return ImageSize{w, h};
}

// Keeps the proportions and also enlarges: 1600 by 900 within 400 by 400 becomes 400 by 225, and
// 10 by 10 within 40 by 20 becomes 20 by 20. A side that would round to 0 is raised to 1, as with
// 1000 by 1 within 100 by 100.
ImageSize fit_within(ImageSize size, ImageSize bounds) {
  if (size.width <= 0 || size.height <= 0 || bounds.width <= 0 || bounds.height <= 0) return {};
  double scale = std::min(static_cast<double>(bounds.width) / size.width,
                          static_cast<double>(bounds.height) / size.height);
  auto side = [&](int v, int bound) {
    return std::clamp(static_cast<int>(std::lround(v * scale)), 1, bound);
  };
  return {side(size.width, bounds.width), side(size.height, bounds.height)};
}

RgbaImage resize_lanczos3(const RgbaImage& image, int width, int height) {
  if (image.width <= 0 || image.height <= 0 || width <= 0 || height <= 0) return {};
  if (image.width == width && image.height == height) return image;

  const int sw = image.width, sh = image.height;
  const std::size_t source_row = static_cast<std::size_t>(sw) * 4;

  // Rows first, each source row premultiplied once and added into the output
  // rows that use it; whole rows are summed, which the compiler vectorises.
  const Taps down = make_taps(sh, height);
  // The row table turned around: for each source row, the output rows that need it and with what
  // weight.
  std::vector<std::vector<std::pair<int, float>>> users(sh);
  for (int y = 0; y < height; ++y)
    for (int k = 0; k < down.count[y]; ++k) {
      const int t = down.first[y] + k;
      users[down.index[t]].emplace_back(y, down.weight[t]);
    }
  // Source width by target height. Floats keep the negative and above-255 values of the first
  // pass, which the second pass still has to balance out.
  std::vector<float> rows(source_row * height, 0.0f);
  std::vector<float> premultiplied(source_row);
  for (int j = 0; j < sh; ++j) {
    if (users[j].empty()) continue;
    const std::uint8_t* in = &image.pixels[static_cast<std::size_t>(j) * source_row];
    // Colour * alpha / 255 and alpha, all on 0..255.
    for (std::size_t i = 0; i < source_row; i += 4) {
      // Colour 200 with alpha 51 is stored as 40.
      const float a = in[i + 3], k = a / 255.0f;
      for (int c = 0; c < 3; ++c) premultiplied[i + c] = in[i + c] * k;
      premultiplied[i + 3] = a;
    }
    for (auto [y, w] : users[j]) {
      float* out = &rows[static_cast<std::size_t>(y) * source_row];
      for (std::size_t i = 0; i < source_row; ++i) out[i] += w * premultiplied[i];
    }
  }

  const Taps across = make_taps(sw, width);
  RgbaImage result{width, height,
                   std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  for (int y = 0; y < height; ++y) {
    const float* in = &rows[static_cast<std::size_t>(y) * source_row];
    for (int x = 0; x < width; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (int k = 0; k < across.count[x]; ++k) {
        const int t = across.first[x] + k;
        const float* px = in + static_cast<std::size_t>(across.index[t]) * 4;
        for (int c = 0; c < 4; ++c) acc[c] += px[c] * across.weight[t];
      }
      std::uint8_t* out = &result.pixels[(static_cast<std::size_t>(y) * width + x) * 4];
      // Lanczos lobes overshoot; clamp before unpremultiplying.
      const double a = std::clamp<double>(acc[3], 0.0, 255.0);
      out[3] = to_byte(a);
      for (int c = 0; c < 3; ++c)
        out[c] = out[3] == 0 ? 0 : to_byte(std::clamp<double>(acc[c], 0.0, a) * 255.0 / a);
    }
  }
  return result;
}

Status save_image(const std::string& path, const RgbaImage& image) {
  // The encoders read width * height * 4 bytes without knowing the vector's size, so a mismatch
  // has to stop here.
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return fail("image has no pixels");
  std::string ext = lower_extension(path);
  std::vector<unsigned char> encoded;
  const void* data = image.pixels.data();
  int ok = 0;
  // Encoding finishes in memory before the file is opened, so an unsupported format or a failed
  // encoding leaves an existing file untouched.
  if (ext == "png") {
    ok = stbi_write_png_to_func(append_bytes, &encoded, image.width, image.height, 4, data,
                                image.width * 4);
  } else if (ext == "jpg" || ext == "jpeg") {
    // JPEG has no alpha channel, so transparency is lost; 92 is the quality out of 100.
    ok = stbi_write_jpg_to_func(append_bytes, &encoded, image.width, image.height, 4, data, 92);
  } else if (ext == "bmp") {
    ok = stbi_write_bmp_to_func(append_bytes, &encoded, image.width, image.height, 4, data);
  } else if (ext == "tga") {
    ok = stbi_write_tga_to_func(append_bytes, &encoded, image.width, image.height, 4, data);
  } else if (ext.empty()) {
    return fail("the file name has no extension naming an image format");
  } else {
    return fail("unsupported image format: ." + ext);
  }
  if (!ok) return fail("the image could not be encoded");

  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!file) return fail(std::strerror(errno));
  if (std::fwrite(encoded.data(), 1, encoded.size(), file.get()) != encoded.size())
    return fail(std::strerror(errno));
  // Buffered bytes may only reach the disk on closing, so this result counts too. Releasing the
  // pointer first prevents a second close.
  if (std::fclose(file.release()) != 0) return fail(std::strerror(errno));
  return {};
}

}  // namespace vexa
