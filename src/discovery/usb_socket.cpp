// The physical USB socket: the registry look-ups and the single-match
// functions the firmware side uses to find "the same board" again under its
// serial port, its bootloader or its returned management interface.
#include <algorithm>

#include "discovery/discovery.h"
#include "platform/usb_registry.h"

namespace vexa {

Result<std::string> hid_socket_location(std::string_view hid_path) {
  VEXA_TRY(device, platform::usb_registry()->hid_usb_device(hid_path));
  return std::move(device.location);
}

Result<std::vector<UsbSerialPort>> list_serial_ports() {
  VEXA_TRY(records, platform::usb_registry()->serial_ports());
  std::vector<UsbSerialPort> ports;
  ports.reserve(records.size());
  for (auto& record : records) {
    ports.push_back({std::move(record.path), std::move(record.device.location),
                     record.device.vendor, record.device.product});
  }
  // The registry answers in no particular order; std::string compares bytes.
  std::stable_sort(ports.begin(), ports.end(),
                   [](const UsbSerialPort& a, const UsbSerialPort& b) { return a.path < b.path; });
  return ports;
}

Result<UsbSocket> resolve_usb_socket(const DeviceEntry& entry) {
  VEXA_TRY(location, hid_socket_location(entry.path));
  UsbSocket socket{std::move(location), entry.vendor, entry.product_id};
  VEXA_TRY(ports, list_serial_ports());
  std::erase_if(ports,
                [&](const UsbSerialPort& port) { return !port_matches_socket(port, socket); });
  VEXA_TRY(port, unique_serial_port(std::move(ports)));
  // The port only proves the socket carries the board's serial interface.
  if (!port) return fail("No serial interface belongs to this device's USB socket");
  return socket;
}

Result<std::optional<UsbSerialPort>> unique_serial_port(std::vector<UsbSerialPort> ports) {
  if (ports.size() > 1) {
    return fail("Multiple serial interfaces match the selected USB socket; update stopped");
  }
  if (ports.empty()) return std::optional<UsbSerialPort>();
  return std::optional<UsbSerialPort>(std::move(ports.front()));
}

Result<std::optional<DeviceEntry>> management_interface_at_socket(const UsbSocket& socket) {
  VEXA_TRY(entries, enumerate_management_hid());
  std::optional<DeviceEntry> found;
  for (auto& entry : entries) {
    if (!hid_entry_matches_socket(entry, socket)) continue;
    if (found) return fail("Multiple management interfaces match the selected USB socket");
    found = std::move(entry);
  }
  return found;
}

bool port_matches_socket(const UsbSerialPort& port, const UsbSocket& socket) {
  return port.location == socket.location && port.vendor == socket.vendor &&
         port.product == socket.product;
}

bool port_at_socket_location(const UsbSerialPort& port, const UsbSocket& socket) {
  return port.location == socket.location;
}

bool hid_entry_matches_socket(const DeviceEntry& entry, const UsbSocket& socket) {
  // Ids first: only a candidate is worth a registry look-up.
  if (entry.vendor != socket.vendor || entry.product_id != socket.product) return false;
  auto location = hid_socket_location(entry.path);
  return location && *location == socket.location;
}

nlohmann::json serialize_usb_socket_value(const UsbSocket& socket) {
  return nlohmann::json{
      {"location", socket.location}, {"vendor", socket.vendor}, {"product", socket.product}};
}

}  // namespace vexa
