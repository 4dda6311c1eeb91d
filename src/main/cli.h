// The command line: the option rule, the order in which a diagnostic mode is
// chosen, and the process entry with its exit statuses.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vexa {

using Arguments = std::vector<std::string>;

// An option is present when some argument equals it exactly, the program's
// own path included.
bool has_option(const Arguments& args, std::string_view option);

// The argument after the first occurrence of `option`, taken unchanged; none
// when the option is absent or that first occurrence is the last argument.
std::optional<std::string> option_value(const Arguments& args, std::string_view option);

enum class DiagnosticMode {
  CheckFirmwareAccess,
  ListUsbPorts,
  ManualUpdaterProbe,
  SerialProbe,
  Probe,
  UpdateProbe,
};

// The first mode present in the fixed order; "--serial-probe" wins over
// "--probe" wherever they stand.
std::optional<DiagnosticMode> diagnostic_mode(const Arguments& args);

// The window start (`start_window` in the program). Passed in because the
// window lives in its own library, which the tests do not link.
using WindowStart = std::function<Status(const Arguments&)>;

// Runs the chosen diagnostic mode and emits its report, or starts the window.
Status main(const Arguments& args, const WindowStart& window);

// The process entry: collects the arguments, runs `main`, prints a failure's
// whole chain on standard error and gives the exit status (0 or 1).
int run_main(int argc, char** argv, const WindowStart& window);

}  // namespace vexa
