// Asking the user for one existing file with the system's file chooser. It
// runs on the UI thread and blocks it while the chooser is open. The prompt
// is handed over as one argument of its own, never through a shell.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vexa {

inline constexpr const char* NO_FILE_CHOOSER =
    "No file chooser is available; type the path instead";

// The chosen path, none when the user cancelled, or an error. `chooser`
// names the chooser program; tests pass their own.
Result<std::optional<std::string>> choose_file(std::string_view prompt,
                                               const std::string& chooser = "zenity");

}  // namespace vexa
