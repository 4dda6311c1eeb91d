// The device list: management HID interfaces first, then the legacy serial
// boards that no management interface already stands for.
#include <algorithm>
#include <array>

#include "discovery/discovery.h"

namespace vexa {

namespace {

constexpr std::array<std::string_view, 5> LEGACY_MODEL_NAMES = {"mTorlu", "Brenvolix", "Torlu",
                                                                "ORVY", "Hesto"};

bool is_legacy_board(std::uint16_t vendor, std::uint16_t product_id) {
  return vendor == LEGACY_VENDOR && legacy_model_index(product_id).has_value();
}

}  // namespace

std::optional<std::size_t> legacy_model_index(std::uint16_t product_id) {
  if (product_id < LEGACY_FIRST_PRODUCT || product_id > LEGACY_LAST_PRODUCT) return std::nullopt;
  return static_cast<std::size_t>(product_id - LEGACY_FIRST_PRODUCT);
}

std::optional<std::string_view> legacy_model_name(std::uint16_t product_id) {
  auto index = legacy_model_index(product_id);
  if (!index) return std::nullopt;
  return LEGACY_MODEL_NAMES[*index];
}

Result<std::vector<DeviceEntry>> list_devices(bool include_legacy) {
  VEXA_TRY(entries, enumerate_management_hid());
  if (!include_legacy) return entries;
  VEXA_TRY(legacy, locate_hid_interfaces(entries));
  entries.insert(entries.end(), std::make_move_iterator(legacy.begin()),
                 std::make_move_iterator(legacy.end()));
  return entries;
}

Result<std::vector<DeviceEntry>> locate_hid_interfaces(const std::vector<DeviceEntry>& management) {
  std::vector<std::string> claimed;
  std::vector<UsbIdPair> unresolved;
  for (const auto& entry : management) {
    if (auto location = hid_socket_location(entry.path)) {
      claimed.push_back(std::move(*location));
    } else {
      unresolved.emplace_back(entry.vendor, entry.product_id);
    }
  }
  VEXA_TRY(ports, list_serial_ports());
  std::vector<DeviceEntry> legacy;
  for (const auto& port : ports) {
    if (auto entry = legacy_serial_entry(port, claimed, unresolved)) {
      legacy.push_back(std::move(*entry));
    }
  }
  return legacy;
}

std::optional<DeviceEntry> legacy_serial_entry(const UsbSerialPort& port,
                                               const std::vector<std::string>& claimed_locations,
                                               const std::vector<UsbIdPair>& unresolved) {
  if (!is_legacy_board(port.vendor, port.product)) return std::nullopt;
  // The same board, already listed through its management interface.
  if (std::ranges::find(claimed_locations, port.location) != claimed_locations.end()) {
    return std::nullopt;
  }
  // A management interface of this model whose socket is unknown could be on
  // any socket: showing the port as well could list one board twice.
  if (std::ranges::find(unresolved, UsbIdPair{LEGACY_VENDOR, port.product}) != unresolved.end()) {
    return std::nullopt;
  }
  return DeviceEntry{
      .path = "serial:" + port.path,
      .product = std::string(*legacy_model_name(port.product)) + " · serial",
      .manufacturer = "Quendrel",
      .vendor = port.vendor,
      .product_id = port.product,
      .interface = -1,
  };
}

}  // namespace vexa
