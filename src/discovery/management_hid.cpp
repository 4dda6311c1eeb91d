// The management HID interfaces: the listing with its filter and the probe
// that opens and describes each of them.
#include <algorithm>

#include "discovery/discovery.h"
#include "model/utf8.h"
#include "protocol/hid_host.h"
#include "protocol/management.h"

namespace vexa {

namespace {

constexpr std::uint16_t MANAGEMENT_USAGE_PAGE = 0xFF60;
constexpr std::uint16_t MANAGEMENT_USAGE = 0x01;

}  // namespace

// Finding no matching interface is a success with an empty list; only a failed enumeration is an
// error, and it keeps the underlying error as its cause.
Result<std::vector<DeviceEntry>> enumerate_management_hid() {
  auto host = hid_host();
  auto interfaces = host->enumerate();
  if (!interfaces) {
    return fail(Error("Could not enumerate USB HID devices").caused_by(interfaces.error()));
  }
  std::vector<DeviceEntry> entries;
  for (const auto& info : *interfaces) {
    if (auto entry = management_hid_filter(info)) entries.push_back(std::move(*entry));
  }
  // Sorting brings equal paths together for dedup_entries_by_path, and the stable sort keeps the
  // enumeration order among them, so the first one reported survives.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const DeviceEntry& a, const DeviceEntry& b) { return a.path < b.path; });
  dedup_entries_by_path(entries);
  return entries;
}

// Page and usage must both match. The fallback name covers only an absent product string; one that
// is present but empty stays empty.
std::optional<DeviceEntry> management_hid_filter(const HidInterfaceInfo& info) {
  if (info.usage_page != MANAGEMENT_USAGE_PAGE || info.usage != MANAGEMENT_USAGE) {
    return std::nullopt;
  }
  return DeviceEntry{
      .path = lossy_utf8(info.path),
      .product = info.product.value_or("MIDI controller"),
      .manufacturer = info.manufacturer.value_or(""),
      .vendor = info.vendor,
      .product_id = info.product_id,
      .interface = info.interface,
  };
}

// Only neighbours are compared: paths a, a, b shrink to a, b, while a, b, a would stay as they
// are.
void dedup_entries_by_path(std::vector<DeviceEntry>& entries) {
  // The library can list one interface more than once.
  auto last =
      std::unique(entries.begin(), entries.end(),
                  [](const DeviceEntry& a, const DeviceEntry& b) { return a.path == b.path; });
  entries.erase(last, entries.end());
}

// Probes run one after another in path order, and a failure also discards the snapshots already
// collected.
Result<std::vector<std::pair<DeviceEntry, SettingsSnapshot>>> connected_management_devices() {
  VEXA_TRY(entries, enumerate_management_hid());
  if (entries.empty()) return fail("No compatible management HID device is connected");
  std::vector<std::pair<DeviceEntry, SettingsSnapshot>> devices;
  for (auto& entry : entries) {
    VEXA_TRY(snapshot, probe_device_entry(entry));
    // The entry is moved only after the probe, which still reads its path.
    devices.emplace_back(std::move(entry), std::move(snapshot));
  }
  return devices;
}

Result<SettingsSnapshot> probe_device_entry(const DeviceEntry& entry) {
  VEXA_TRY(session, open_management_hid(entry.path));
  // The session closes its interface when it goes out of scope.
  return read_device_description(*session);
}

}  // namespace vexa
