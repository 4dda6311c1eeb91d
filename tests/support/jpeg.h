// JPEG pictures made for tests with the same library that decodes them, and
// the places of their markers for tests that damage them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vexa::test {

struct JpegOptions {
  bool grey = false;
  bool progressive = false;
  // One colour, coded with tables fitted to it: a large picture in few bytes.
  bool flat = false;
  int quality = 85;
};

// A smooth picture of `width` × `height`: a diagonal ramp of colours.
std::vector<std::uint8_t> make_jpeg(int width, int height, JpegOptions options = {});

// The offset of the first marker FF `code` (say 0xC4 for a Huffman table),
// or the size of `jpeg` when there is none.
std::size_t jpeg_marker(const std::vector<std::uint8_t>& jpeg, std::uint8_t code);

// A small picture damaged as a crafted one would be, and the decoder's word
// for what is wrong with it.
struct CraftedJpeg {
  const char* damage;
  std::vector<std::uint8_t> bytes;
  std::string error;
};

// The scan cut off half-way; a Huffman table with more codes than its code
// lengths allow; headers claiming 65535 × 65535 and 20000 × 20000 pixels.
std::vector<CraftedJpeg> crafted_jpegs();

}  // namespace vexa::test
