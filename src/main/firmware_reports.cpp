#include "main/firmware_reports.h"

namespace vexa {

Result<std::string> firmware_access_report(const Arguments&) {
  return fail(FIRMWARE_MODES_MISSING);
}

Result<std::string> update_probe_report(const Arguments&) { return fail(FIRMWARE_MODES_MISSING); }

Result<nlohmann::json> manual_updater_firmware(const Arguments&) {
  return fail(FIRMWARE_MODES_MISSING);
}

}  // namespace vexa
