// What the command line asks of the window run, decoded once by the window
// start and handed to the application's constructor.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {

// The build's application identifier; window geometry is kept under it.
inline constexpr std::string_view kApplicationId = "com.quendrel.vexa-manager";

struct LaunchOptions {
  std::vector<std::string> arguments;  // the whole list, program path included
  std::optional<std::string> capture;  // "--capture" value: screenshot path
  bool demo = false;                   // "--demo"
  bool firmware_page = false;          // "--firmware-page"
};

LaunchOptions launch_options(std::vector<std::string> args);

// A demo or capture run: its own identifier, no kept geometry.
bool is_preview_run(const LaunchOptions& options);
std::string application_identifier(bool preview);

// The "--device" text to prefer, unchanged; absent when missing or when it is
// only Unicode white space.
std::optional<std::string> preferred_device_argument(const std::vector<std::string>& args);
bool is_blank(std::string_view utf8);

}  // namespace vexa
