// Platform-independent parts of the USB registry: the seam, the location id
// encoding and the pure rules a macOS registry walk applies to its answers.
#include "platform/usb_registry.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <mutex>
#include <vector>

namespace vexa::platform {

namespace {

// Keeps the process-wide USB registry and turns raw bus, port and registry numbers into checked
// ids and location texts. The mutex guards the one shared slot for both reading and replacing;
// callers get their own `shared_ptr`, so a replaced registry lives until its last user lets go.
// The other functions hold no state, and `usb_socket_location` ends in `format_usb_location` when
// its numbers fit.
std::mutex registry_mutex;

// The default is built on first use, even when that use is a replacement. The reference points at
// the shared slot, so hold `registry_mutex` while using it.
std::shared_ptr<const UsbRegistry>& registry_slot() {
  static std::shared_ptr<const UsbRegistry> registry = make_sysfs_usb_registry("/sys", "/dev");
  return registry;
}

}  // namespace

std::shared_ptr<const UsbRegistry> usb_registry() {
  std::lock_guard lock(registry_mutex);
  return registry_slot();
}

void set_usb_registry(std::shared_ptr<const UsbRegistry> registry) {
  std::lock_guard lock(registry_mutex);
  registry_slot() = std::move(registry);
}

// Parses every port before choosing a form. An empty part fails the whole path, so "2..3" and "2."
// are errors, as is bus 0.
Result<std::string> usb_socket_location(unsigned bus, std::string_view port_path) {
  if (bus == 0 || port_path.empty()) return fail(std::string(NO_SOCKET_LOCATION));
  std::vector<unsigned> ports;
  std::size_t start = 0;
  while (true) {
    auto dot = port_path.find('.', start);
    auto part = port_path.substr(start, dot == std::string_view::npos ? dot : dot - start);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), port);
    // Port 0 is the hub itself, not a socket.
    if (ec != std::errc{} || end != part.data() + part.size() || part.empty() || port == 0) {
      return fail(std::string(NO_SOCKET_LOCATION));
    }
    ports.push_back(port);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }

  const bool fits_nibbles = bus <= 0xFF && ports.size() <= 6 &&
                            std::ranges::all_of(ports, [](unsigned port) { return port <= 0xF; });
  if (fits_nibbles) {
    // For bus 1 and ports "2.3": 0x01000000, then 2 << 20 and 3 << 16 give 0x01230000. A sixth
    // port lands at shift 0, which is why longer chains are kept out.
    std::uint32_t location = bus << 24;
    int shift = 20;
    for (unsigned port : ports) {
      location |= port << shift;
      shift -= 4;
    }
    return format_usb_location(location);
  }
  // Rebuilt from the numbers, so that "03" and "3" cannot name one socket twice.
  std::string text = "usb:" + std::to_string(bus) + "-";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) text += '.';
    text += std::to_string(ports[i]);
  }
  return text;
}

std::string format_usb_location(std::uint32_t location_id) {
  // "usb:", eight digits and the terminator take 13 bytes.
  char text[16];
  std::snprintf(text, sizeof text, "usb:%08x", static_cast<unsigned>(location_id));
  return text;
}

// One leading "+" is accepted; after it only decimal digits may follow, up to the full unsigned
// 64-bit range.
Result<std::uint64_t> parse_hid_service_path(std::string_view path) {
  constexpr std::string_view prefix = "DevSrvsID:";
  if (!path.starts_with(prefix)) return fail("Unrecognized macOS HID service path");
  auto digits = path.substr(prefix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  auto invalid = [](const char* cause) {
    return fail(Error("Invalid macOS HID service ID").caused_by(Error(cause)));
  };
  if (digits.empty()) return invalid("cannot parse integer from empty string");
  std::uint64_t id = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return invalid("invalid digit found in string");
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. At
    // 1844674407370955161 a next digit of 5 still fits exactly, while 6 is refused.
    if (id > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return invalid("number too large to fit in target type");
    }
    id = id * 10 + digit;
  }
  return id;
}

Result<std::uint32_t> location_from_registry_number(std::optional<RegistryNumber> number) {
  if (!number || !number->exact || number->value < std::numeric_limits<std::int32_t>::min() ||
      number->value > std::numeric_limits<std::uint32_t>::max()) {
    return fail(std::string(NO_SOCKET_LOCATION));
  }
  // Widening to 64 bits and cutting to 32 keeps the bit pattern: -1 becomes 0xFFFFFFFF and -2^31
  // becomes 0x80000000.
  auto location = static_cast<std::uint32_t>(static_cast<std::uint64_t>(number->value));
  if (location == 0) return fail(std::string(NO_SOCKET_LOCATION));
  return location;
}

// Out-of-range values give nothing instead of being cut down; 65536 would otherwise turn into id
// 0.
std::optional<std::uint16_t> usb_id_from_registry_number(std::optional<RegistryNumber> number) {
  if (!number || !number->exact || number->value < 0 || number->value > 0xFFFF) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(number->value);
}

}  // namespace vexa::platform
