// Finding the controllers on USB: the management HID interfaces, the legacy
// serial boards, the physical USB socket that ties a board's interfaces (and
// its bootloader) together, and the discovery thread that lists them for the
// UI about once a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/repaint.h"
#include "discovery/locks.h"
#include "model/model.h"

namespace vexa {

struct HidInterfaceInfo;

// --- Types ---

// The physical socket a board sits in. `location` is its location text:
// "usb:" and the location id as eight lower-case hex digits, or for a socket
// no location id can name the kernel's port path ("usb:1-16").
struct UsbSocket {
  std::string location;
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  friend bool operator==(const UsbSocket&, const UsbSocket&) = default;
};

// One USB serial port of the platform scan.
struct UsbSerialPort {
  std::string path;
  std::string location;
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  friend bool operator==(const UsbSerialPort&, const UsbSerialPort&) = default;
};

// --- Legacy boards: vendor 0x1B4F, products 0x9209..0x920D ---

inline constexpr std::uint16_t LEGACY_VENDOR = 0x1B4F;
inline constexpr std::uint16_t LEGACY_FIRST_PRODUCT = 0x9209;
inline constexpr std::uint16_t LEGACY_LAST_PRODUCT = 0x920D;

// Model index (product id − 0x9209) for a legacy product id.
std::optional<std::size_t> legacy_model_index(std::uint16_t product_id);
// "mTorlu", "Brenvolix", "Torlu", "ORVY", "Hesto".
std::optional<std::string_view> legacy_model_name(std::uint16_t product_id);

// --- Device list ---

// Management HID entries first, then (when asked) the legacy serial entries.
Result<std::vector<DeviceEntry>> list_devices(bool include_legacy);

// Usage page 0xFF60, usage 1; sorted bytewise by path, each path once.
Result<std::vector<DeviceEntry>> enumerate_management_hid();
std::optional<DeviceEntry> management_hid_filter(const HidInterfaceInfo& info);
// Expects a list sorted by path; keeps the first of each run of equal paths.
void dedup_entries_by_path(std::vector<DeviceEntry>& entries);

// The legacy serial entries beside these management entries.
Result<std::vector<DeviceEntry>> locate_hid_interfaces(const std::vector<DeviceEntry>& management);

// (vendor, product id) of a management interface whose socket is unknown.
using UsbIdPair = std::pair<std::uint16_t, std::uint16_t>;
std::optional<DeviceEntry> legacy_serial_entry(const UsbSerialPort& port,
                                               const std::vector<std::string>& claimed_locations,
                                               const std::vector<UsbIdPair>& unresolved);

// Every management device, opened and described once. No device is the error
// "No compatible management HID device is connected"; the first failing
// device ends the call.
Result<std::vector<std::pair<DeviceEntry, SettingsSnapshot>>> connected_management_devices();
Result<SettingsSnapshot> probe_device_entry(const DeviceEntry& entry);

// --- Platform registry ---

// The socket location text behind a management HID interface.
Result<std::string> hid_socket_location(std::string_view hid_path);
// Sorted bytewise by path.
Result<std::vector<UsbSerialPort>> list_serial_ports();

// --- Socket functions ---

// The socket of a management device; it must carry exactly one serial port
// with the device's own ids.
Result<UsbSocket> resolve_usb_socket(const DeviceEntry& entry);
// Nothing, the one port, or "Multiple serial interfaces match the selected
// USB socket; update stopped".
Result<std::optional<UsbSerialPort>> unique_serial_port(std::vector<UsbSerialPort> ports);
Result<std::optional<DeviceEntry>> management_interface_at_socket(const UsbSocket& socket);

bool port_matches_socket(const UsbSerialPort& port, const UsbSocket& socket);
// Location only: the bootloader enumerates under other ids on the same socket.
bool port_at_socket_location(const UsbSerialPort& port, const UsbSocket& socket);
bool hid_entry_matches_socket(const DeviceEntry& entry, const UsbSocket& socket);

// {"location", "product", "vendor"}.
nlohmann::json serialize_usb_socket_value(const UsbSocket& socket);

// --- Discovery thread ---

using DeviceListResult = Result<std::vector<DeviceEntry>>;

// What the application keeps of the discovery thread. Sending on `stop`, or
// dropping the handle, ends the thread at its next wait.
struct DiscoveryHandle {
  Sender<Signal> stop;
  Receiver<DeviceListResult> results;
};

// Seams for tests; the defaults are the program's.
struct DiscoveryOptions {
  std::chrono::steady_clock::duration interval = std::chrono::seconds(1);
  std::function<DeviceListResult()> list;  // empty: list_devices(true)
  PoisonableMutex* lock = &DISCOVERY_LOCK;
  UpdateFlag* update_running = &FIRMWARE_UPDATE_RUNNING;
};

DiscoveryHandle spawn_discovery_thread(RepaintHandle repaint, DiscoveryOptions options = {});

// The thread body: one result and one repaint request per scan.
void discovery_thread(RepaintHandle repaint, Receiver<Signal> stop,
                      Sender<DeviceListResult> results, DiscoveryOptions options = {});

}  // namespace vexa
