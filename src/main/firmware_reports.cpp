/*
 * Builds the firmware diagnostics as JSON, from the catalog, a local manifest and the connected
 * devices. The two text reports hand back a finished string and manual_updater_firmware hands back
 * a JSON array for another report to embed, so output is left to the caller. A failure that the
 * whole report rests on returns early through VEXA_TRY. One that touches a single file or device
 * is stored as text beside the good results, and the loop goes on.
 */
#include "main/firmware_reports.h"

#include "discovery/discovery.h"
#include "firmware/hex.h"
#include "firmware/releases.h"
#include "model/model.h"

namespace vexa {

namespace {

// A manifest that does not load for this identity becomes an {"error": ...} value instead of a
// failed report, so the remaining devices are still described.
nlohmann::json local_release_json(const std::string& manifest, const DeviceIdentity& identity) {
  auto release = load_local_release(manifest, identity);
  if (!release) return {{"error", release.error().display()}};
  return {{"bytes", release->image.size()},
          {"family", release->metadata.family},
          {"source", release->label},
          {"version", release->metadata.version}};
}

nlohmann::json catalog_json(const DeviceIdentity& identity, const FirmwareEndpoint& endpoint) {
  auto releases = list_device_releases(identity, endpoint);
  if (!releases) return {{"error", releases.error().display()}};
  nlohmann::json list = nlohmann::json::array();
  for (const auto& release : *releases) list.push_back(release_json(release));
  return {{"compatible_releases", std::move(list)}};
}

}  // namespace

nlohmann::json release_json(const ReleaseEntry& release) {
  return {{"version", release.version}, {"file", release.hex.name}};
}

Result<std::string> firmware_access_report(const Arguments&, const FirmwareEndpoint& endpoint) {
  VEXA_TRY(files, fetch_catalog(endpoint));
  VEXA_TRY(probe, fetch_first_catalog_hex(files, endpoint));
  nlohmann::json names = nlohmann::json::array();
  for (const auto& file : files) names.push_back(file.name);
  // Stays JSON null when the fetch succeeds but yields no file, so the key is present in either
  // case.
  nlohmann::json download_probe = nullptr;
  if (probe) download_probe = {{"bytes", probe->bytes}, {"file", probe->name}};
  const nlohmann::json report = {
      {"source", FIRMWARE_SERVICE_NAME},
      {"access", "ok"},
      {"files", std::move(names)},
      {"download_probe", std::move(download_probe)},
      {"compatible_mtorlu_hr_releases", releases_for_family(files, "mtorlu_hr").size()},
  };
  return pretty_json(report);
}

Result<nlohmann::json> manual_updater_firmware(const Arguments&, const FirmwareEndpoint& endpoint) {
  VEXA_TRY(files, fetch_catalog(endpoint));
  nlohmann::json firmware = nlohmann::json::array();
  for (const auto& file : sorted_by_name(files)) {
    auto prepared = fetch_catalog_hex(file, endpoint);
    // The error entry takes its name from the catalog record because a failed fetch has no
    // prepared file to ask.
    if (!prepared) {
      firmware.push_back({{"file", file.name}, {"error", prepared.error().display()}});
      continue;
    }
    firmware.push_back({{"file", prepared->name},
                        {"application_bytes", prepared->image.size()},
                        {"sha256", prepared->sha256},
                        {"source", prepared->label}});
  }
  return firmware;
}

Result<std::string> update_probe_report(const Arguments& args, const FirmwareEndpoint& endpoint) {
  VEXA_TRY(devices, connected_management_devices());
  const auto manifest = option_value(args, "--validate-release");
  const bool check_updates = has_option(args, "--check-updates");
  nlohmann::json report = nlohmann::json::array();
  for (const auto& [entry, snapshot] : devices) {
    nlohmann::json item = {{"device", serialize_entry_value(entry)},
                           {"identity", serialize_identity_value(snapshot.identity)}};
    // Both keys are set in both branches and exactly one is null, so a reader can test either
    // without checking that it exists.
    if (auto socket = resolve_usb_socket(entry)) {
      item["target"] = serialize_usb_socket_value(*socket);
      item["target_error"] = nullptr;
    } else {
      item["target"] = nullptr;
      item["target_error"] = socket.error().display();
    }
    // The same manifest is read again for every device: each is checked
    // against that device's own identity.
    if (manifest) item["local_release"] = local_release_json(*manifest, snapshot.identity);
    // Without the option the key is absent rather than null. The list is requested once per device
    // because it depends on that device's identity.
    if (check_updates) item["catalog"] = catalog_json(snapshot.identity, endpoint);
    report.push_back(std::move(item));
  }
  return pretty_json(report);
}

}  // namespace vexa
