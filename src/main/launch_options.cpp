/*
 * Turns the argument list into the options of a window run and decides whether a text is blank. A
 * "--device" value is decoded code point by code point, so one made only of Unicode spaces counts
 * as not given.
 */
#include "main/launch_options.h"

#include <algorithm>
#include <cstdint>

#include "main/cli.h"

namespace vexa {
namespace {

bool is_white_space(char32_t c) {
  // Unicode's White_Space property.
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // Both ends are included; U+200B, zero width space, lies just outside and counts as text.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes one UTF-8 sequence at `i`; malformed bytes count as one non-space
// character each.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t b = byte(i);
  int extra = b < 0x80             ? 0
              : (b & 0xE0) == 0xC0 ? 1
              : (b & 0xF0) == 0xE0 ? 2
              : (b & 0xF8) == 0xF0 ? 3
                                   : -1;
  // A sequence needs extra + 1 bytes: a lead byte 0xE3 with one byte after it gives 2 <= 2 and is
  // cut short.
  if (extra < 0 || s.size() - i <= static_cast<std::size_t>(extra)) {
    ++i;
    return 0xFFFD;
  }
  // The shift keeps only the lead byte's payload bits. For E3 80 80 the mask is 0x0F, which leaves
  // 3, and two rounds of six bits give 0x3000.
  char32_t c = extra == 0 ? b : b & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  i += extra + 1;
  return c;
}

}  // namespace

LaunchOptions launch_options(std::vector<std::string> args) {
  LaunchOptions options;
  options.capture = option_value(args, "--capture");
  options.demo = has_option(args, "--demo");
  options.firmware_page = has_option(args, "--firmware-page");
  // The move comes last because the lookups above still read args.
  options.arguments = std::move(args);
  return options;
}

bool is_preview_run(const LaunchOptions& options) { return options.demo || options.capture; }

std::string application_identifier(bool preview) {
  std::string id(kApplicationId);
  if (preview) id += ".preview";
  return id;
}

std::optional<std::string> preferred_device_argument(const std::vector<std::string>& args) {
  auto value = option_value(args, "--device");
  if (!value || is_blank(*value)) return std::nullopt;
  return value;
}

bool is_blank(std::string_view utf8) {
  // Each call moves i on by at least one byte, so the loop ends; empty text is blank.
  for (std::size_t i = 0; i < utf8.size();)
    if (!is_white_space(next_code_point(utf8, i))) return false;
  return true;
}

}  // namespace vexa
