/*
 * Gathers ports, devices and snapshots into JSON reports and writes a finished report to a file or
 * to standard output. The report functions return text and emit_report is the only one that writes
 * it, so a report that fails halfway leaves an existing file untouched. A legacy board that cannot
 * be read is noted in its own item, while a failed port or device listing ends the report.
 */
#include "main/reports.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "main/firmware_reports.h"
#include "model/model.h"

namespace vexa {

namespace {

Error system_error(int code) {
  return Error(std::error_code(code, std::generic_category()).message());
}

// write may take only part of the data, so the part it took is dropped from the front and the rest
// is tried again. A call interrupted by a signal is repeated with the same data.
Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status write_report_file(const std::string& path, const std::string& report) {
  const std::filesystem::path target(path);
  // A bare name such as "report.json" has no parent path, and there is no folder to create for it.
  if (target.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(system_error(errno));
  // The result is held rather than returned at once so that the descriptor is closed after a
  // failed write too; the write error then wins over one from close.
  Status written = write_all(fd, report);
  // A full disk may only show at close on some file systems.
  if (::close(fd) != 0 && written) written = fail(system_error(errno));
  return written;
}

bool is_legacy_entry(const DeviceEntry& entry) { return entry.path.starts_with("serial:"); }

// Gives a JSON string on failure and the serialized snapshot on success; serial_probe_report tells
// the two apart by that type.
nlohmann::json read_legacy_entry(const DeviceEntry& entry, const LegacyOptions& options) {
  auto backend = open_legacy_device(entry, options);
  if (!backend) return backend.error().display();
  auto snapshot = (*backend)->read();
  if (!snapshot) return snapshot.error().display();
  return serialize_snapshot_value(*snapshot);
}

}  // namespace

nlohmann::json port_json(const UsbSerialPort& port) {
  return {{"port", port.path},
          {"usb_socket", port.location},
          {"vid", port.vendor},
          {"pid", port.product}};
}

Result<std::string> usb_port_report(const Arguments& args, bool with_firmware) {
  VEXA_TRY(ports, list_serial_ports());
  nlohmann::json firmware = nlohmann::json::array();
  if (with_firmware) {
    VEXA_TRY(loaded, manual_updater_firmware(args));
    // VEXA_TRY declares its variable inside this block, so the array is moved out to outlive it.
    // Without firmware the key holds an empty array.
    firmware = std::move(loaded);
  }
  nlohmann::json port_list = nlohmann::json::array();
  for (const auto& port : ports) port_list.push_back(port_json(port));
  return pretty_json(nlohmann::json{{"ports", std::move(port_list)}, {"firmware", firmware}});
}

Result<std::string> serial_probe_report(const Arguments&, const LegacyOptions& legacy) {
  VEXA_TRY(entries, list_devices(true));
  nlohmann::json report = nlohmann::json::array();
  for (const auto& entry : entries) {
    nlohmann::json item = {{"device", serialize_entry_value(entry)}};
    if (is_legacy_entry(entry)) {
      // Each board's connection closes before the next one opens.
      nlohmann::json read = read_legacy_entry(entry, legacy);
      const char* key = read.is_string() ? "error" : "snapshot";
      item[key] = std::move(read);
    } else {
      item["transport"] = "hid";
    }
    report.push_back(std::move(item));
  }
  return pretty_json(report);
}

Result<std::string> probe_report(const Arguments&) {
  VEXA_TRY(devices, connected_management_devices());
  OrderedJson report = OrderedJson::array();
  for (const auto& [entry, snapshot] : devices) {
    // Each device is a two-element array, the entry first and its snapshot second.
    report.push_back(OrderedJson::array({write_entry_json(entry), write_snapshot_json(snapshot)}));
  }
  return pretty_json(report);
}

std::optional<std::string> report_path_argument(const Arguments& args) {
  return option_value(args, "--report");
}

Status emit_report(const Arguments& args, const std::string& report) {
  if (auto path = report_path_argument(args)) return write_report_file(*path, report);
  // Writing to the descriptor directly shows a failure here, where it can still change the exit
  // status, and not in a later stdio flush.
  auto written = write_all(STDOUT_FILENO, report + "\n");
  if (!written) {
    return fail(
        std::move(written.error()).context("Could not write the report to standard output"));
  }
  return {};
}

}  // namespace vexa
