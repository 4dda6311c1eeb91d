// The firmware diagnostic modes: whether the maker's catalog answers, which
// catalog HEX files load, and what an update of each connected management
// device would target. Each builds its whole report before anything is
// emitted.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"
#include "firmware/catalog.h"
#include "main/cli.h"

namespace vexa {

// The program reaches the build's endpoint; tests pass a local one.

// "--check-firmware-access".
Result<std::string> firmware_access_report(const Arguments& args,
                                           const FirmwareEndpoint& endpoint = firmware_endpoint());
// "--update-probe", with "--validate-release" and "--check-updates".
Result<std::string> update_probe_report(const Arguments& args,
                                        const FirmwareEndpoint& endpoint = firmware_endpoint());
// The firmware objects of "--manual-updater-probe", one per catalog HEX file
// in name order; a file that fails is recorded, the catalog failing fails.
Result<nlohmann::json> manual_updater_firmware(
    const Arguments& args, const FirmwareEndpoint& endpoint = firmware_endpoint());

// {"file", "version"}.
nlohmann::json release_json(const ReleaseEntry& release);

}  // namespace vexa
