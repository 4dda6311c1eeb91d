// The firmware diagnostic modes. They are chosen on the command line already;
// until firmware update support is built they fail with a clear message.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"
#include "main/cli.h"

namespace vexa {

inline constexpr const char* FIRMWARE_MODES_MISSING =
    "Firmware update support is not part of this build yet";

// "--check-firmware-access".
Result<std::string> firmware_access_report(const Arguments& args);
// "--update-probe".
Result<std::string> update_probe_report(const Arguments& args);
// The firmware objects of "--manual-updater-probe", one per catalog HEX file.
Result<nlohmann::json> manual_updater_firmware(const Arguments& args);

}  // namespace vexa
