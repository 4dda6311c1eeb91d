#include "firmware/hex.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "base/files.h"
#include "model/utf8.h"
#include "platform/digest.h"

namespace vexa {
namespace {

// The view borrows the bytes, so it is valid only as long as they are.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `text` is valid UTF-8.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_code_point(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back over continuation bytes (10xxxxxx) to the lead byte, so a whole character is
    // tested. For U+3000, stored as E3 80 80, `start` moves from the last 80 to E3, and all three
    // bytes go at once.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t at = start;
    if (!is_white_space(next_code_point(text, at))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// One pair of a record. The text as a whole is valid, so a pair can only be
// invalid where it cuts a multi-byte character.
Result<std::uint8_t> hex_pair(std::string_view pair) {
  // Checked before the digits so that a cut character is reported as an encoding error. A whole
  // two-byte character passes here and fails as digits instead.
  if (auto bad = utf8_error(pair)) return fail(*bad);
  const auto high = hex_digit(pair[0]);
  const auto low = hex_digit(pair[1]);
  if (!high || !low) return fail("invalid digit found in string");
  // The first digit is the high half: "3F" gives 3 << 4 | 15 = 63.
  return static_cast<std::uint8_t>(*high << 4 | *low);
}

// Builds the image record by record. Call `line` for each non-blank line in order, then `finish`
// once; after a failure the object is to be dropped.
class HexReader {
 public:
  // The image starts at full size so `store` can write by address. Bytes no record touches keep
  // 0xFF.
  HexReader() : image_(APPLICATION_SIZE, 0xFF), written_(APPLICATION_SIZE, false) {}

  Status line(std::string_view text, std::size_t number) {
    if (end_of_file_) return fail("Data after HEX end-of-file record");
    // The shortest record is a colon and five bytes, 11 characters, as in ":00000001FF". A colon
    // plus whole pairs makes the length odd. Passing this guarantees that the fixed fields read
    // below exist.
    if (text.size() < 11 || text.front() != ':' || text.size() % 2 == 0) {
      return fail("Malformed HEX record " + std::to_string(number));
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 1; i < text.size(); i += 2) {
      VEXA_TRY(byte, hex_pair(text.substr(i, 2)));
      bytes.push_back(byte);
    }
    const std::size_t count = bytes[0];
    // The five extra bytes are the count, two address bytes, the type and the checksum. With 16
    // data bytes a record has 21 bytes, or 43 characters. The data span below relies on this
    // check.
    if (bytes.size() != count + 5) return fail("HEX record length mismatch");
    // The checksum byte is part of the sum, which must be 0 modulo 256. For ":00000001FF" it is 1
    // + 255 = 256, which wraps to 0.
    std::uint8_t sum = 0;
    for (const std::uint8_t b : bytes) sum = static_cast<std::uint8_t>(sum + b);
    if (sum != 0) return fail("HEX checksum mismatch at line " + std::to_string(number));

    // The address is big-endian and relative to `base_`.
    const std::uint32_t address = std::uint32_t{bytes[1]} << 8 | bytes[2];
    const std::uint8_t type = bytes[3];
    const std::span<const std::uint8_t> data(bytes.data() + 4, count);
    switch (type) {
      case 0:
        return store(address, data);
      case 1:
        if (count != 0 || address != 0) return fail("Malformed HEX EOF");
        end_of_file_ = true;
        return {};
      case 2:
      case 4: {
        if (count != 2 || address != 0) return fail("Malformed extended HEX address");
        const std::uint64_t value = std::uint64_t{data[0]} << 8 | data[1];
        // The new base replaces the old one, whichever type set it, and holds until the next such
        // record. A type 2 value of 0x0100 gives 0x1000; a type 4 value of 1 gives 0x10000, past
        // the application area, so a data record after it is refused.
        base_ = type == 2 ? value * 16 : value * 65536;
        return {};
      }
      default:
        // Intel HEX start-address records, types 3 and 5, end here too, so a file holding one is
        // refused.
        return fail("Unsupported HEX record type " + std::to_string(type));
    }
  }

  // Callable only on an rvalue, because it moves the image out of the reader.
  Result<std::vector<std::uint8_t>> finish() && {
    if (!end_of_file_ || !written_[0] || !written_[1]) {
      return fail("HEX requires EOF and a reset vector at address zero");
    }
    // A first word of 0xFFFF counts as no vector even when a record wrote it. A single 0xFF byte
    // among the two is accepted.
    if (image_[0] == 0xFF && image_[1] == 0xFF) return fail("Firmware reset vector is empty");
    // Round up to whole blocks: a highest end of 129 gives (129 + 127) / 128 = 2 blocks, or 256
    // bytes. The end never passes 28672, which is 224 blocks, so the resize never grows the image.
    const std::size_t blocks = (highest_end_ + FLASH_BLOCK_SIZE - 1) / FLASH_BLOCK_SIZE;
    image_.resize(std::max<std::size_t>(blocks, 1) * FLASH_BLOCK_SIZE);
    return std::move(image_);
  }

 private:
  Status store(std::uint32_t address, std::span<const std::uint8_t> data) {
    if (data.empty()) return fail("Empty HEX data record");
    const std::uint64_t target = base_ + address;
    // The sum is 64-bit and cannot wrap. An end equal to the limit is allowed: 16 bytes at 0x6FF0
    // end exactly at 0x7000.
    if (target + data.size() > APPLICATION_SIZE) {
      return fail("Firmware enters the bootloader area (application limit is 28672 bytes)");
    }
    // The whole range is checked before any byte is written. Writing an address twice is refused
    // even when both values agree.
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (written_[target + i]) return fail("Overlapping HEX data records");
    }
    for (std::size_t i = 0; i < data.size(); ++i) {
      image_[target + i] = data[i];
      written_[target + i] = true;
    }
    // Records may come in any address order, so the last one need not reach furthest.
    highest_end_ = std::max<std::size_t>(highest_end_, target + data.size());
    return {};
  }

  std::vector<std::uint8_t> image_;
  // Tells a 0xFF that a record wrote from the fill value.
  std::vector<bool> written_;
  std::uint64_t base_ = 0;
  // One past the highest byte written.
  std::size_t highest_end_ = 0;
  bool end_of_file_ = false;
};

// The final path component as the platform's path rules see it: trailing
// separators do not count, and "." and ".." name no file.
std::optional<std::string_view> file_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // A path of slashes alone has shrunk to "/" by now; nothing follows its slash, so it names no
  // file.
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

// After the last dot; a name that only starts with a dot has none.
std::optional<std::string_view> extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded, independent of the locale; other bytes must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::uint8_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

Result<std::vector<std::uint8_t>> parse_intel_hex(std::span<const std::uint8_t> hex) {
  const std::string_view text = as_text(hex);
  // Trimming and pair decoding rely on valid UTF-8, so the whole text is checked first. Non-ASCII
  // white space such as U+00A0 at the ends of a line is later trimmed; other non-ASCII characters
  // make their record fail.
  if (utf8_error(text)) return fail("Firmware is not ASCII Intel HEX");

  HexReader reader;
  std::size_t number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto feed = text.find('\n', start);
    std::string_view line =
        text.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start);
    start = feed == std::string_view::npos ? text.size() : feed + 1;
    // Blank lines count too, so the number in a cause is the line's place in the text.
    ++number;
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = trim_white_space(line);
    // Blank lines are therefore allowed after the end-of-file record, where other text is an
    // error.
    if (line.empty()) continue;
    VEXA_CHECK(reader.line(line, number));
  }
  return std::move(reader).finish();
}

Result<PreparedFirmware> prepare_firmware(std::string name, std::span<const std::uint8_t> hex,
                                          std::string label) {
  // Parsing comes first, so text that yields no image is never hashed.
  VEXA_TRY(image, parse_intel_hex(hex));
  VEXA_TRY(digest, sha256_hex(hex));
  return PreparedFirmware{std::move(name), std::move(image), std::move(digest), std::move(label)};
}

Result<PreparedFirmware> load_local_hex(const std::string& path) {
  // The name is a view into `path`. Both name checks are done before the file system is touched.
  const auto name = file_name(path);
  const auto ext = name ? extension(*name) : std::nullopt;
  if (!ext || !equals_ignoring_ascii_case(*ext, "hex")) {
    return fail("Select an Intel HEX firmware file");
  }
  VEXA_TRY(bytes, read_file_limited(path, HEX_FILE_LIMIT));
  return prepare_firmware(lossy_utf8(*name), bytes, "Local file · " + lossy_utf8(path));
}

Result<std::vector<std::uint8_t>> read_file_limited(const std::string& path, std::size_t limit) {
  auto cannot_read = [&](const Error& cause) {
    return fail(Error("Cannot read " + lossy_utf8(path)).caused_by(cause));
  };
  // Only a regular file is opened at all: opening a pipe waits for a writer,
  // and opening a device can act on it (a serial port raises DTR).
  auto file = open_regular_file(path);
  if (!file) return cannot_read(file.error());
  std::vector<std::uint8_t> bytes;
  std::array<std::uint8_t, 16384> chunk;
  // One byte past the limit is enough to know the file is too big.
  const std::size_t cap = limit == SIZE_MAX ? limit : limit + 1;
  while (bytes.size() < cap) {
    const std::size_t want = std::min(chunk.size(), cap - bytes.size());
    const ssize_t n = ::read(file->get(), chunk.data(), want);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return cannot_read(Error(std::strerror(errno)));
    }
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
  }
  if (bytes.size() > limit) return fail("Release file exceeds its size limit");
  return bytes;
}

Result<FirmwareVersion> parse_firmware_version(std::string_view text) {
  // Requiring a dot, with no empty part allowed below, ensures at least two components.
  if (text.size() > 32 || text.find('.') == std::string_view::npos) {
    return fail("Invalid firmware version");
  }
  FirmwareVersion version;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches "1..2", ".1" and "1.".
    if (part.empty()) return fail("Invalid firmware version");
    for (const char c : part) {
      if (c < '0' || c > '9') return fail("Invalid firmware version");
    }
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The largest component accepted is 4294967295.
    if (ec == std::errc::result_out_of_range) {
      return fail("number too large to fit in target type");
    }
    if (ec != std::errc() || end != part.data() + part.size()) {
      return fail("Invalid firmware version");
    }
    version.components.push_back(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  while (version.components.size() > 2 && version.components.back() == 0) {
    version.components.pop_back();
  }
  return version;
}

}  // namespace vexa
