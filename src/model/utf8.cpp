#include "model/utf8.h"

#include <cstdint>

namespace vexa {

namespace {

// Length of a sequence from its lead byte; 0 for a byte that cannot lead.
std::size_t sequence_length(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::optional<std::string> utf8_error(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    const std::size_t len = sequence_length(lead);
    if (len == 0) return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    if (len == 1) {
      ++i;
      continue;
    }
    // The second byte's range rules out overlong forms, surrogates and
    // code points above U+10FFFF.
    std::uint8_t low = 0x80, high = 0xBF;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
    std::size_t good = 1;
    for (std::size_t k = 1; k < len && i + k < n; ++k) {
      const auto b = static_cast<std::uint8_t>(text[i + k]);
      const bool ok = k == 1 ? (b >= low && b <= high) : continuation(b);
      if (!ok) break;
      ++good;
    }
    if (good < len) {
      if (i + good >= n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      return "invalid utf-8 sequence of " + std::to_string(good) + " bytes from index " +
             std::to_string(i);
    }
    i += len;
  }
  return std::nullopt;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto lead = static_cast<std::uint8_t>(text[pos]);
  std::size_t len = sequence_length(lead);
  if (len == 0 || pos + len > text.size()) len = 1;
  char32_t cp = len == 1 ? lead : lead & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k)
    cp = (cp << 6) | (static_cast<std::uint8_t>(text[pos + k]) & 0x3F);
  pos += len;
  return cp;
}

}  // namespace vexa
