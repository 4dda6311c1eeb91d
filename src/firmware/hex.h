// Intel HEX files turned into the flat application image the bootloader
// writes, and the dotted firmware versions releases are compared by.
//
// The board is an ATmega32U4 whose bootloader sits at the top of flash: the
// application owns the 28672 bytes below 0x7000, written in 128-byte blocks.
// Everything here is pure computation except the bounded file read.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/utf8.h"  // lossy_utf8 for file names and bootloader replies

namespace vexa {

inline constexpr std::size_t APPLICATION_SIZE = 28672;  // 0x0000..0x6FFF
inline constexpr std::size_t FLASH_BLOCK_SIZE = 128;    // the bootloader's page
inline constexpr std::size_t HEX_FILE_LIMIT = 262144;

// Firmware ready to flash; only `prepare_firmware` makes one.
struct PreparedFirmware {
  std::string name;                 // the file name it came under
  std::vector<std::uint8_t> image;  // 128..28672 bytes, a multiple of 128
  std::string sha256;               // of the HEX text as read, lower-case hex
  std::string label;                // where it came from, for the user
  friend bool operator==(const PreparedFirmware&, const PreparedFirmware&) = default;
};

// A dotted version, normalised so that 1.2.0 and 1.2 are one value; at least
// two components. Ordered component by component, a prefix before the longer.
struct FirmwareVersion {
  std::vector<std::uint32_t> components;
  friend bool operator==(const FirmwareVersion&, const FirmwareVersion&) = default;
  friend std::strong_ordering operator<=>(const FirmwareVersion& a, const FirmwareVersion& b) {
    return a.components <=> b.components;
  }
};

// The application image of a HEX text: every byte no data record wrote is
// 0xFF and the length is rounded up to whole blocks. Nothing partial is ever
// returned.
Result<std::vector<std::uint8_t>> parse_intel_hex(std::span<const std::uint8_t> hex);

Result<PreparedFirmware> prepare_firmware(std::string name, std::span<const std::uint8_t> hex,
                                          std::string label);

// A local *.hex file, labelled "Local file · <path>".
Result<PreparedFirmware> load_local_hex(const std::string& path);

// The whole file, refused when it holds more than `limit` bytes; never reads
// more than `limit` + 1. Only a regular file is opened: a pipe, a folder, a
// device or a socket fails at once, so no caller ever waits on a local path
// and no device sees an open. Every other failure is "Cannot read <path>"
// over the reason.
Result<std::vector<std::uint8_t>> read_file_limited(const std::string& path, std::size_t limit);

Result<FirmwareVersion> parse_firmware_version(std::string_view text);

// The value of one hexadecimal digit, either case.
std::optional<std::uint8_t> hex_digit(char c);

}  // namespace vexa
