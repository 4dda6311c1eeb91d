// The platform's USB device registry: which USB device sits behind a HID
// interface, and which USB serial ports exist. Callers see one stable
// location id per physical socket and never a registry walk or a sysfs path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vexa::platform {

// The USB device (not interface) that owns a HID interface or serial port.
// `location` is its socket location text ("usb:01230000").
struct UsbDeviceRecord {
  std::string location;
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  friend bool operator==(const UsbDeviceRecord&, const UsbDeviceRecord&) = default;
};

struct SerialPortRecord {
  std::string path;  // the device node an application opens
  UsbDeviceRecord device;
  friend bool operator==(const SerialPortRecord&, const SerialPortRecord&) = default;
};

class UsbRegistry {
 public:
  virtual ~UsbRegistry() = default;

  // The USB device behind the HID interface at `hid_path` (the HID library's
  // path). Errors: "Cannot locate the USB device behind this HID interface",
  // "This HID device has no USB socket location", or a path-form error.
  virtual Result<UsbDeviceRecord> hid_usb_device(std::string_view hid_path) const = 0;

  // Every USB serial port in any order; ports without a usable device node,
  // USB ancestor, location, vendor or product are left out silently.
  virtual Result<std::vector<SerialPortRecord>> serial_ports() const = 0;
};

// The registry every discovery function uses; tests swap in their own.
std::shared_ptr<const UsbRegistry> usb_registry();
void set_usb_registry(std::shared_ptr<const UsbRegistry> registry);

// Linux: sysfs under `sysfs_root` (normally "/sys"), device nodes under
// `dev_dir` (normally "/dev"); HID paths are hidapi's "<dev_dir>/hidrawN".
std::shared_ptr<const UsbRegistry> make_sysfs_usb_registry(std::filesystem::path sysfs_root,
                                                           std::filesystem::path dev_dir);

// --- Socket locations ---

inline constexpr std::string_view NO_SOCKET_LOCATION = "This HID device has no USB socket location";

// The socket location text of the USB device on `port_path` ("2.3": port 3 of
// the hub on root port 2) of `bus`. The same for a board's application and its
// bootloader, since both sit on the same ports.
//
// Where the ports fit the location id macOS uses (the bus in the top byte,
// then one nibble per port from the root, left-aligned), that id: bus 1, ports
// "2.3" → "usb:01230000". A port of 16 or more, or a chain deeper than six,
// has no nibble to go in; those sockets take the kernel's own name of the
// port path instead: "usb:1-16", "usb:1-3.17". The dash keeps the two forms
// apart, and both name nothing but the bus and the ports.
Result<std::string> usb_socket_location(unsigned bus, std::string_view port_path);

// "usb:" and eight lower-case hex digits.
std::string format_usb_location(std::uint32_t location_id);

// --- macOS registry rules (pure; the registry calls themselves live in a
// macOS implementation of UsbRegistry) ---

// A registry number property as the framework converts it to signed 64 bits.
struct RegistryNumber {
  bool exact = false;
  std::int64_t value = 0;
};

// hidapi's macOS path "DevSrvsID:<registry entry id>".
Result<std::uint64_t> parse_hid_service_path(std::string_view path);

// "locationID": an exact number from -2^31 to 2^32-1 whose low 32 bits are not
// zero; a negative 32-bit value is taken as its bit pattern.
Result<std::uint32_t> location_from_registry_number(std::optional<RegistryNumber> number);

// "idVendor" / "idProduct": an exact number from 0 to 65535.
std::optional<std::uint16_t> usb_id_from_registry_number(std::optional<RegistryNumber> number);

}  // namespace vexa::platform
