// The device diagnostic reports: each mode collects everything, builds its
// whole report text, and only then emits it, so a failing mode writes nothing.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/error.h"
#include "discovery/discovery.h"
#include "legacy/legacy.h"
#include "main/cli.h"

namespace vexa {

// "--list-usb-ports"; with firmware it is the "--manual-updater-probe" form,
// which also loads every catalog HEX file.
Result<std::string> usb_port_report(const Arguments& args, bool with_firmware);
// "--serial-probe": the device list, legacy serial boards read once each
// (`legacy` lets tests reach boards on a pty).
Result<std::string> serial_probe_report(const Arguments& args, const LegacyOptions& legacy = {});
// "--probe": every management device described, keys in field order.
Result<std::string> probe_report(const Arguments& args);

// Standard output with one newline, or the "--report" file as it is (parent
// folders created). Fails on any write error.
Status emit_report(const Arguments& args, const std::string& report);
std::optional<std::string> report_path_argument(const Arguments& args);

// {"pid", "port", "usb_socket", "vid"}.
nlohmann::json port_json(const UsbSerialPort& port);

}  // namespace vexa
