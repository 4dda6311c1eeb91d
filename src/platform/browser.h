// Opening web addresses in the user's browser. Only absolute http and https
// addresses with a host are ever handed on, and never through a shell.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vexa {

// True for an absolute http or https URL with a host (scheme letters in any
// case, an optional user part, an optional numeric port).
bool is_web_url(std::string_view url);

// Starts the system's opener with the URL as its one argument and returns
// without waiting for it. `opener` names the program; tests pass their own.
Status open_in_browser(std::string_view url, const std::string& opener = "xdg-open");

}  // namespace vexa
