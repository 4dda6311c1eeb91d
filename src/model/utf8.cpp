/*
 * Checks, decodes, repairs and writes UTF-8, and lower-cases text through ICU. The checker and the
 * repairing function walk the bytes by the same rules: the lead byte sets the length, the second
 * byte has a range that depends on the lead, and later bytes need only be continuation bytes. The
 * decoder skips those checks and relies on text that has already passed them. The functions share
 * no state.
 */
#include "model/utf8.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

#include <cstdint>
#include <limits>

namespace vexa {

namespace {

// Length of a sequence from its lead byte; 0 for a byte that cannot lead.
std::size_t sequence_length(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII; leads above F4
  // would pass U+10FFFF.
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
    // For example ED A0 80 would decode to the surrogate U+D800, so after ED the second byte may
    // not exceed 9F.
    if (lead == 0xED) high = 0x9F;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
    // Counts the bytes that fit so far, the lead included; the message below is chosen from it.
    std::size_t good = 1;
    for (std::size_t k = 1; k < len && i + k < n; ++k) {
      const auto b = static_cast<std::uint8_t>(text[i + k]);
      const bool ok = k == 1 ? (b >= low && b <= high) : continuation(b);
      if (!ok) break;
      ++good;
    }
    if (good < len) {
      // Tells a text that was cut off from one that is wrong. E2 82 at the end is incomplete; E2
      // 41 is an invalid sequence of 1 byte, because 41 cannot follow E2.
      if (i + good >= n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      return "invalid utf-8 sequence of " + std::to_string(good) + " bytes from index " +
             std::to_string(i);
    }
    i += len;
  }
  return std::nullopt;
}

// `pos` must be below the text's size, as the lead byte is read without a check.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto lead = static_cast<std::uint8_t>(text[pos]);
  std::size_t len = sequence_length(lead);
  // A bad lead or a cut-off sequence counts as one byte, so `pos` still advances and no read
  // passes the end.
  if (len == 0 || pos + len > text.size()) len = 1;
  // The mask keeps the lead's payload bits: 1F, 0F or 07 for two, three or four bytes. C3 A9 gives
  // 3, then (3 << 6) | 0x29 = U+00E9.
  char32_t cp = len == 1 ? lead : lead & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k)
    cp = (cp << 6) | (static_cast<std::uint8_t>(text[pos + k]) & 0x3F);
  pos += len;
  return cp;
}

std::string lossy_utf8(std::string_view bytes) {
  constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<std::uint8_t>(bytes[i]);
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // the second byte's range
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    // One replacement per maximal prefix of a sequence that could have been
    // valid, as the standard decoders do.
    std::size_t good = length == 0 ? 0 : 1;
    while (good < length && i + good < bytes.size()) {
      const auto b = static_cast<std::uint8_t>(bytes[i + good]);
      if (good == 1 ? (b < low || b > high) : (b & 0xC0) != 0x80) break;
      ++good;
    }
    if (length != 0 && good == length) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.append(REPLACEMENT);
      // A byte that cannot lead has `good` 0; stepping at least one byte keeps the loop from
      // standing still.
      i += std::max<std::size_t>(good, 1);
    }
  }
  return out;
}

// The size of `c` picks one to four bytes, and nothing is refused, so the caller must pass a valid
// code point. U+20AC takes the third branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string lower_case(std::string_view text) {
  // ICU takes lengths as 32-bit signed numbers; a longer text is returned unchanged.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    return std::string(text);
  std::string out;
  // The sink appends to `out`, which may grow past the given size hint: "İ" takes two bytes, its
  // lower case three.
  icu::StringByteSink<std::string> sink(&out, static_cast<std::int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: no language's special rules, and no look at the
  // process's locale settings.
  icu::CaseMap::utf8ToLower("", 0,
                            icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())),
                            sink, nullptr, status);
  // On an ICU error the input is returned, not whatever part has reached `out`.
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

}  // namespace vexa
