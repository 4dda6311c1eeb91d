// The window run: the program's job when no diagnostic mode is asked for.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace vexa {

// Opens the window with the options in `args` and returns once it has closed.
Status start_window(const std::vector<std::string>& args);

}  // namespace vexa
