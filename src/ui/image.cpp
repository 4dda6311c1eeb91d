/*
 * Turns encoded picture bytes into RGBA pixels, resamples such pixels and encodes them to a file.
 * Bytes with a JPEG signature go through libjpeg in two steps, header then pixels, which share one
 * `JpegDecoder` and must run in that order; other bytes go to stb_image. Library failures come
 * back as error results carrying the library's message. Resizing filters one axis at a time, with
 * the weights for each axis worked out beforehand by `make_taps`.
 */
#include "ui/image.h"

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

// jpeglib.h needs size_t and FILE declared before it.
// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>

namespace vexa {
namespace {

constexpr double kRadius = 3.0;

// The product sinc(x) * sinc(x / 3), written as one fraction. At x = 0 that would be 0 / 0, so the
// centre returns its limit, 1.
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
  std::vector<int> count;
  // Parallel to `weight`: the taps of output i lie end to end from first[i] up to, not including,
  // first[i] + count[i].
  std::vector<int> index;
  std::vector<float> weight;
};

// Both sizes must be positive. Shrinking 8 samples to 4 gives scale 2 and support 6: output 0 has
// its centre at 0.5 and looks at sources -5 to 6, of which -5 to -1 are read as sample 0.
Taps make_taps(int source, int target) {
  Taps t;
  double scale = static_cast<double>(source) / target;
  double stretch = std::max(scale, 1.0);  // widen the kernel when shrinking
  double support = kRadius * stretch;
  for (int i = 0; i < target; ++i) {
    // Samples sit at the middle of their cells; without the two halves the result would shift
    // against the source.
    double centre = (i + 0.5) * scale - 0.5;
    int lo = static_cast<int>(std::ceil(centre - support));
    int hi = static_cast<int>(std::floor(centre + support));
    t.first.push_back(static_cast<int>(t.index.size()));
    double sum = 0;
    std::size_t start = t.weight.size();
    for (int j = lo; j <= hi; ++j) {
      double w = lanczos3((j - centre) / stretch);
      // Drops the ends of the window that fall right on the kernel's radius.
      if (w == 0.0) continue;
      // Past an edge the same index occurs several times; its weights add up when the taps are
      // applied.
      t.index.push_back(std::clamp(j, 0, source - 1));
      t.weight.push_back(static_cast<float>(w));
      sum += w;
    }
    // The sampled kernel does not sum to exactly 1; dividing by the sum keeps a flat colour at its
    // value.
    for (std::size_t k = start; k < t.weight.size(); ++k)
      t.weight[k] = static_cast<float>(t.weight[k] / sum);
    t.count.push_back(static_cast<int>(t.weight.size() - start));
  }
  return t;
}

std::uint8_t to_byte(double v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

// A dot before the last slash belongs to a directory: "a.b/shot" gives an empty string, as does
// "shot.", while "a.b/shot.PNG" gives "png".
std::string lower_extension(const std::string& path) {
  auto slash = path.find_last_of('/');
  auto dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// stb may deliver a picture in several pieces, so each call appends to the vector that
// `save_image` passes as `context`.
void append_bytes(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<unsigned char>*>(context);
  auto* bytes = static_cast<unsigned char*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

bool starts_as_jpeg(std::span<const unsigned char> bytes) {
  return bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

// libjpeg reports a failure through error_exit, which must not return: it
// jumps back to the setjmp of the step that called the library.
struct JpegErrors {
  jpeg_error_mgr manager;  // first: the library hands back a pointer to it
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// The message is formatted before the jump, into the decoder that the caller owns, so it can still
// be read after the failed step has returned.
[[noreturn]] void jpeg_failed(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  errors->manager.format_message(info, errors->message);
  std::longjmp(errors->jump, 1);
}

// Level -1 is a warning about damaged data, which the decoder would go on
// through with made-up pixels; the other levels are traces.
void jpeg_message(j_common_ptr info, int level) {
  if (level < 0) jpeg_failed(info);
}

// The library's default would print to stderr; the text reaches the caller through `message`
// instead.
void jpeg_quiet(j_common_ptr) {}

// One picture's decoder. It lives in the caller's frame, not in a frame that
// calls setjmp: a longjmp leaves that frame's changed locals indeterminate
// and must skip no destructor. Destroying it frees all the library holds,
// however far the decode got.
struct JpegDecoder {
  // Zeroed, so that the destructor finds a null memory manager and frees nothing if creation
  // failed early.
  jpeg_decompress_struct info{};
  JpegErrors errors{};
  ~JpegDecoder() { jpeg_destroy_decompress(&info); }
};

// The steps that call the library: each returns false with the library's
// message in `errors` when it failed.

bool read_jpeg_header(JpegDecoder& d, std::span<const unsigned char> bytes) {
  // The handlers and the jump target must be in place before `jpeg_create_decompress`, which can
  // already fail.
  d.info.err = jpeg_std_error(&d.errors.manager);
  d.errors.manager.error_exit = jpeg_failed;
  d.errors.manager.emit_message = jpeg_message;
  d.errors.manager.output_message = jpeg_quiet;
  if (setjmp(d.errors.jump)) return false;
  jpeg_create_decompress(&d.info);
  // The memory manager exists once the decoder is created, so the cap goes in here, ahead of the
  // header's own allocations.
  d.info.mem->max_memory_to_use = JPEG_MEMORY_LIMIT;
  // The library reads `bytes` in place, so they must stay alive until the pixels are decoded.
  jpeg_mem_src(&d.info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&d.info, TRUE);
  return true;
}

// Picks the scale, then decodes into `pixels` (RGBA rows).
bool read_jpeg_pixels(JpegDecoder& d, ImageSize at_least, std::vector<std::uint8_t>& pixels) {
  // Set again because the earlier target lies in the frame of `read_jpeg_header`, which has
  // returned; jumping there would be undefined.
  if (setjmp(d.errors.jump)) return false;
  // Must follow the header, whose reading sets the default colour space. The library fills the
  // alpha with 255.
  d.info.out_color_space = JCS_EXT_RGBA;
  d.info.scale_num = 1;
  // Tries the smallest scale first. For 4000 by 3000 and a wanted 600 by 300, 1/8 gives 500 by
  // 375, too narrow, so 1/4 with 1000 by 750 is taken. If none suffices the loop ends at full
  // size.
  for (unsigned denominator : {8u, 4u, 2u, 1u}) {
    d.info.scale_denom = denominator;
    jpeg_calc_output_dimensions(&d.info);
    if (d.info.output_width >= static_cast<unsigned>(at_least.width) &&
        d.info.output_height >= static_cast<unsigned>(at_least.height))
      break;
  }
  jpeg_start_decompress(&d.info);
  const std::size_t row = static_cast<std::size_t>(d.info.output_width) * 4;
  pixels.resize(row * d.info.output_height);
  while (d.info.output_scanline < d.info.output_height) {
    // The read call advances `output_scanline`, which both picks the row to fill and ends the
    // loop.
    JSAMPROW rows[1] = {pixels.data() + d.info.output_scanline * row};
    jpeg_read_scanlines(&d.info, rows, 1);
  }
  // Reads on to the end of the picture, so damage after the last row still fails the decode.
  jpeg_finish_decompress(&d.info);
  return true;
}

}  // namespace

// Does not apply `JPEG_PIXEL_LIMIT`: a size reported here may still be refused by `decode_jpeg`.
Result<ImageSize> probe_jpeg(std::span<const unsigned char> bytes) {
  if (!starts_as_jpeg(bytes)) return fail("not a JPEG picture");
  JpegDecoder decoder;
  if (!read_jpeg_header(decoder, bytes)) return fail(decoder.errors.message);
  return ImageSize{static_cast<int>(decoder.info.image_width),
                   static_cast<int>(decoder.info.image_height)};
}

Result<RgbaImage> decode_jpeg(std::span<const unsigned char> bytes, ImageSize at_least) {
  if (!starts_as_jpeg(bytes)) return fail("not a JPEG picture");
  JpegDecoder decoder;
  if (!read_jpeg_header(decoder, bytes)) return fail(decoder.errors.message);
  // Judged on the full size, not the scaled one, and before the pixel buffer is allocated.
  if (static_cast<std::int64_t>(decoder.info.image_width) * decoder.info.image_height >
      JPEG_PIXEL_LIMIT)
    return fail("the picture is larger than " + std::to_string(JPEG_PIXEL_LIMIT) + " pixels");
  // Owned by this frame, so a jump out of the decoding step skips no destructor; rows filled
  // before a failure are dropped here.
  std::vector<std::uint8_t> pixels;
  if (!read_jpeg_pixels(decoder, at_least, pixels)) return fail(decoder.errors.message);
  return RgbaImage{static_cast<int>(decoder.info.output_width),
                   static_cast<int>(decoder.info.output_height), std::move(pixels)};
}

Result<RgbaImage> decode_image(std::span<const unsigned char> bytes) {
  if (bytes.empty()) return fail("empty image data");
  if (starts_as_jpeg(bytes)) {
    constexpr int ANY = std::numeric_limits<int>::max();  // no smaller scale gives this
    return decode_jpeg(bytes, {ANY, ANY});
  }
  // stb takes the length as an int, so a longer input must be refused before the cast.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return fail("image data too large");
  int w = 0, h = 0, channels = 0;
  // The final 4 makes stb deliver RGBA whatever the file holds; `channels` gets the file's own
  // count and is not used.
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

Result<ImageSize> probe_image(std::span<const unsigned char> bytes) {
  if (bytes.empty()) return fail("empty image data");
  if (starts_as_jpeg(bytes)) return probe_jpeg(bytes);
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return fail("image data too large");
  int w = 0, h = 0, channels = 0;
  if (!stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels)) {
    const char* reason = stbi_failure_reason();
    return fail(reason ? reason : "unknown image format");
  }
  return ImageSize{w, h};
}

// The tighter side sets the scale, and small pictures are enlarged too: 1920 by 1080 within 300 by
// 300 scales by 0.15625 to 300 by 169. The lower clamp keeps a thin picture visible: 4000 by 2
// within 100 by 100 gives 100 by 1. A side of zero or less on either argument gives 0 by 0.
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
  // The vertical taps turned round: for each source row, the output rows it feeds and with what
  // weight.
  std::vector<std::vector<std::pair<int, float>>> users(sh);
  for (int y = 0; y < height; ++y)
    for (int k = 0; k < down.count[y]; ++k) {
      const int t = down.first[y] + k;
      users[down.index[t]].emplace_back(y, down.weight[t]);
    }
  // Kept as floats between the two passes, since negative lobes and fractions would be lost in
  // bytes.
  std::vector<float> rows(source_row * height, 0.0f);
  std::vector<float> premultiplied(source_row);
  for (int j = 0; j < sh; ++j) {
    if (users[j].empty()) continue;
    const std::uint8_t* in = &image.pixels[static_cast<std::size_t>(j) * source_row];
    // Colour * alpha / 255 and alpha, all on 0..255.
    for (std::size_t i = 0; i < source_row; i += 4) {
      const float a = in[i + 3], k = a / 255.0f;
      for (int c = 0; c < 3; ++c) premultiplied[i + c] = in[i + c] * k;
      premultiplied[i + 3] = a;
    }
    for (auto [y, w] : users[j]) {
      float* out = &rows[static_cast<std::size_t>(y) * source_row];
      for (std::size_t i = 0; i < source_row; ++i) out[i] += w * premultiplied[i];
    }
  }

  // The second pass runs over the rows already at their final count, and rounds to bytes just
  // once.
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
      // An alpha that rounds to 0 also zeroes the colours, which avoids dividing by zero.
      // Otherwise the colour is held to at most `a`, so it cannot pass 255: 100.4 at alpha 128
      // becomes 200 again.
      out[3] = to_byte(a);
      for (int c = 0; c < 3; ++c)
        out[c] = out[3] == 0 ? 0 : to_byte(std::clamp<double>(acc[c], 0.0, a) * 255.0 / a);
    }
  }
  return result;
}

// Encodes in memory first, so an unknown extension or a failed encoding leaves an existing file at
// `path` untouched. A failure while writing can leave a partial one.
Status save_image(const std::string& path, const RgbaImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return fail("image has no pixels");
  std::string ext = lower_extension(path);
  std::vector<unsigned char> encoded;
  const void* data = image.pixels.data();
  int ok = 0;
  if (ext == "png") {
    ok = stbi_write_png_to_func(append_bytes, &encoded, image.width, image.height, 4, data,
                                image.width * 4);
  } else if (ext == "jpg" || ext == "jpeg") {
    // JPEG stores no alpha, so stb ignores it; 92 is the quality, out of 100.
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
  // Buffered data may reach the disk only on closing, so this result counts too. `release` keeps
  // the pointer from closing the file twice.
  if (std::fclose(file.release()) != 0) return fail(std::strerror(errno));
  return {};
}

}  // namespace vexa
