// The window run: the program's job when no diagnostic mode is asked for.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "main/launch_options.h"
#include "ui/app.h"
#include "ui/window/host.h"

namespace vexa {

// Opens the window with the options in `args` and returns once it has closed.
Status start_window(const std::vector<std::string>& args);

// Builds the App the runner drives and applies the window options: the
// preferred device, the firmware section, the FIRMWARE TOOLS page.
std::unique_ptr<App> create_app(const UiContext& context, LaunchOptions options,
                                AppServices services = {});

}  // namespace vexa
