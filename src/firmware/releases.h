// Firmware releases: a JSON manifest and the Intel HEX file it names, from the
// catalog or from a local folder, checked against the connected device before
// anything may be installed; and a catalog release saved into Downloads.
//
// Everything here blocks; it runs on a firmware job thread or on the main
// thread of a command-line mode, never on the UI thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "firmware/catalog.h"
#include "model/model.h"

namespace vexa {

// The release metadata record, as a manifest holds it.
struct Metadata {
  std::string family;
  std::string version;
  std::string mcu;
  std::string board;
  std::string file;
  std::string sha256;
  std::optional<std::uint32_t> model;
  std::optional<std::uint16_t> hardware;
  friend bool operator==(const Metadata&, const Metadata&) = default;
};

// The one board this program can update.
struct BoardProfile {
  static constexpr std::string_view family = "mtorlu_hr";
  static constexpr std::uint32_t model = 1;
  static constexpr std::uint16_t hardware = 0;
  static constexpr std::string_view mcu = "atmega32u4";
  static constexpr std::string_view board = "mtorlu_promicro16";
};

bool matches_board_profile(const DeviceIdentity& identity);

// A release that passed every check, ready to install.
struct ValidatedRelease {
  Metadata metadata;
  std::vector<std::uint8_t> image;
  std::string label;
  friend bool operator==(const ValidatedRelease&, const ValidatedRelease&) = default;
};

// A catalog release together with the HEX text it was made from.
struct CatalogRelease {
  ValidatedRelease release;
  std::vector<std::uint8_t> hex;
};

// A manifest's bytes as a `Metadata`: unknown keys ignored; a repeated or
// missing key, a wrong type or trailing content is the reader's error.
Result<Metadata> read_metadata(std::span<const std::uint8_t> bytes);

// The checks in their fixed order; the first failing one is the error.
Result<ValidatedRelease> check_release(const Metadata& metadata, std::span<const std::uint8_t> hex,
                                       const DeviceIdentity& identity, std::string label);

// A manifest and the HEX file beside it, labelled "Local release · <path>".
Result<ValidatedRelease> load_local_release(const std::string& manifest_path,
                                            const DeviceIdentity& identity);

// Downloads and checks one catalog release (manifest, then HEX).
Result<CatalogRelease> prepare_catalog_release(
    const ReleaseEntry& entry, const DeviceIdentity& identity,
    const FirmwareEndpoint& endpoint = firmware_endpoint());

// Checks the release, then writes its HEX file into ~/Downloads without ever
// replacing a file there. Returns the saved file's path.
Result<std::string> save_release_to_downloads(
    const ReleaseEntry& entry, const DeviceIdentity& identity,
    const FirmwareEndpoint& endpoint = firmware_endpoint());

// The Downloads half of the save: `home` is the value of HOME (none when it
// is unset), `file` a HEX file name.
Result<std::string> write_to_downloads(const char* home, const std::string& file,
                                       std::span<const std::uint8_t> hex);

// The catalog's releases of this device's family, newest first.
Result<std::vector<ReleaseEntry>> list_device_releases(
    const DeviceIdentity& identity, const FirmwareEndpoint& endpoint = firmware_endpoint());

}  // namespace vexa
