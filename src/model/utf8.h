// Strict UTF-8 checking shared by the description reader and the value checks.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vexa {

// None for valid UTF-8; otherwise a short description of the first bad
// sequence (shortest forms only, no surrogates, nothing above U+10FFFF).
std::optional<std::string> utf8_error(std::string_view text);

// Decodes the code point at `pos` of a text already known to be valid and
// advances `pos` past it.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Appends the UTF-8 encoding of one code point.
void append_utf8(std::string& out, char32_t c);

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Full Unicode lower-casing, language-neutral: "İ" becomes "i̇", a final "Σ"
// "ς". Bytes that are not UTF-8 stay as they are.
std::string lower_case(std::string_view text);

}  // namespace vexa
