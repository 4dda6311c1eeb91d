#include "main/cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>

#include "main/firmware_reports.h"
#include "main/reports.h"

namespace vexa {

namespace {

// A closed standard descriptor would be handed to the next file the program
// opens, and the report would land there. Holding it on /dev/null opened for
// reading keeps it taken, and writes to it still fail as they should.
void hold_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int held = ::open("/dev/null", O_RDONLY);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

Status emit(const Arguments& args, const Result<std::string>& report) {
  if (!report) return fail(report.error());
  return emit_report(args, *report);
}

}  // namespace

bool has_option(const Arguments& args, std::string_view option) {
  return std::find(args.begin(), args.end(), option) != args.end();
}

std::optional<std::string> option_value(const Arguments& args, std::string_view option) {
  auto first = std::find(args.begin(), args.end(), option);
  if (first == args.end() || std::next(first) == args.end()) return std::nullopt;
  return *std::next(first);
}

std::optional<DiagnosticMode> diagnostic_mode(const Arguments& args) {
  if (has_option(args, "--check-firmware-access")) return DiagnosticMode::CheckFirmwareAccess;
  if (has_option(args, "--list-usb-ports")) return DiagnosticMode::ListUsbPorts;
  if (has_option(args, "--manual-updater-probe")) return DiagnosticMode::ManualUpdaterProbe;
  if (has_option(args, "--serial-probe")) return DiagnosticMode::SerialProbe;
  if (has_option(args, "--probe")) return DiagnosticMode::Probe;
  if (has_option(args, "--update-probe")) return DiagnosticMode::UpdateProbe;
  return std::nullopt;
}

Status main(const Arguments& args, const WindowStart& window) {
  const auto mode = diagnostic_mode(args);
  if (!mode) return window(args);
  switch (*mode) {
    case DiagnosticMode::CheckFirmwareAccess:
      return emit(args, firmware_access_report(args));
    case DiagnosticMode::ListUsbPorts:
      return emit(args, usb_port_report(args, false));
    case DiagnosticMode::ManualUpdaterProbe:
      return emit(args, usb_port_report(args, true));
    case DiagnosticMode::SerialProbe:
      return emit(args, serial_probe_report(args));
    case DiagnosticMode::Probe:
      return emit(args, probe_report(args));
    case DiagnosticMode::UpdateProbe:
      return emit(args, update_probe_report(args));
  }
  return {};
}

int run_main(int argc, char** argv, const WindowStart& window) {
  // A reader that goes away must turn into a write error, not a kill.
  std::signal(SIGPIPE, SIG_IGN);
  hold_closed_standard_descriptors();
  Arguments args(argv, argv + argc);
  const Status status = main(args, window);
  if (status) return 0;
  const std::string line = status.error().display() + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace vexa
