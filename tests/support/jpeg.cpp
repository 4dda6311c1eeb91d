#include "support/jpeg.h"

// jpeglib.h needs size_t and FILE declared before it.
// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <cstdlib>

namespace vexa::test {

std::vector<std::uint8_t> make_jpeg(int width, int height, JpegOptions options) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);  // a failure here ends the test program
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = options.grey ? 1 : 3;
  info.in_color_space = options.grey ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, options.quality, TRUE);
  info.optimize_coding = options.flat ? TRUE : FALSE;
  if (options.progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<JSAMPLE> row(static_cast<std::size_t>(width) * info.input_components);
  while (info.next_scanline < info.image_height) {
    const int y = static_cast<int>(info.next_scanline);
    for (int x = 0; x < width; ++x) {
      const int ramp = options.flat ? 200 : (x + y) * 255 / (width + height);
      for (int c = 0; c < info.input_components; ++c)
        row[static_cast<std::size_t>(x) * info.input_components + c] =
            static_cast<JSAMPLE>(c == 1 ? 255 - ramp : ramp);
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  std::vector<std::uint8_t> bytes(out, out + size);
  jpeg_destroy_compress(&info);
  std::free(out);
  return bytes;
}

std::size_t jpeg_marker(const std::vector<std::uint8_t>& jpeg, std::uint8_t code) {
  for (std::size_t i = 0; i + 1 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == code) return i;
  return jpeg.size();
}

std::vector<CraftedJpeg> crafted_jpegs() {
  const std::vector<std::uint8_t> good = make_jpeg(64, 48);
  std::vector<CraftedJpeg> out;

  std::vector<std::uint8_t> truncated = good;
  const std::size_t scan = jpeg_marker(good, 0xDA);
  truncated.resize(scan + (good.size() - scan) / 2);
  out.push_back({"truncated scan", truncated, "Premature end of JPEG file"});

  // The first table's 16 code counts follow FF C4, its length and its class
  // byte. Two more codes of length 1, two fewer of the longest: the table
  // still fills its segment, but its codes overflow their lengths.
  std::vector<std::uint8_t> huffman = good;
  const std::size_t counts = jpeg_marker(good, 0xC4) + 5;
  std::size_t longest = counts + 15;
  while (huffman[longest] < 2) --longest;
  huffman[counts] = static_cast<std::uint8_t>(huffman[counts] + 2);
  huffman[longest] = static_cast<std::uint8_t>(huffman[longest] - 2);
  out.push_back({"bad Huffman table", huffman, "Bogus Huffman table definition"});

  // FF C0, its length, the sample precision, then height and width.
  auto claiming = [&](int side) {
    std::vector<std::uint8_t> bytes = good;
    const std::size_t frame = jpeg_marker(good, 0xC0) + 5;
    for (std::size_t i = 0; i < 4; i += 2) {
      bytes[frame + i] = static_cast<std::uint8_t>(side >> 8);
      bytes[frame + i + 1] = static_cast<std::uint8_t>(side & 0xFF);
    }
    return bytes;
  };
  out.push_back({"65535 x 65535 header", claiming(65535),
                 "Maximum supported image dimension is 65500 pixels"});
  out.push_back(
      {"20000 x 20000 header", claiming(20000), "the picture is larger than 8388608 pixels"});
  return out;
}

}  // namespace vexa::test
