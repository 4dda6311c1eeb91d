#include "main/window_start.h"

#include <cstdio>
#include <cstdlib>

#include "base/embedded.h"
#include "main/cli.h"
#include "ui/image.h"
#include "ui/window/runner.h"

namespace vexa {
namespace {

Result<RgbaImage> window_icon() {
  auto logo = decode_image(embedded_file("quendrel-logo.png"));
  if (!logo) return fail(Error("Could not load the Quendrel app icon").caused_by(logo.error()));
  ImageSize size = fit_within({logo->width, logo->height}, {256, 256});
  return resize_lanczos3(*logo, size.width, size.height);
}

}  // namespace

std::unique_ptr<App> create_app(const UiContext& context, LaunchOptions options,
                                AppServices services) {
  std::unique_ptr<App> app =
      new_app(context, options.demo, std::move(options.capture), std::move(services));

  if (auto device = preferred_device_argument(options.arguments))
    set_preferred_device(*app, *device);

  if (options.firmware_page) {
    app->view = View::Device;
    Tab* active = nullptr;
    if (app->tabs.active)
      for (Tab& tab : app->tabs.tabs)
        if (tab.id == *app->tabs.active) active = &tab;
    if (active) {
      active->session.firmware.firmware_section = true;
    } else {
      app->pending_firmware_page = true;
    }
  }

  if (has_option(options.arguments, "--firmware-updater")) {
    app->view = View::FirmwareTools;
    if (!app->manual_page.demo && !app->manual_page.auto_rescan)
      request_port_rescan(app->manual_page);
    app->manual_page.auto_rescan = true;
  }
  return app;
}

Status start_window(const std::vector<std::string>& args) {
  LaunchOptions options = launch_options(args);
  const bool preview = is_preview_run(options);
  VEXA_TRY(icon, window_icon());

  WindowSettings settings;
  settings.title = "Vexa Manager";
  settings.application_id = application_identifier(preview);
  settings.icon = std::move(icon);
  settings.keep_geometry = !preview;

  bool opened = false;
  Status result = run_window(settings, [&](const UiContext& context) {
    opened = true;
    return create_app(context, std::move(options));
  });
  if (opened) {
    // Device workers, discovery and job threads are detached and may still
    // run: end here, before static destructors could pull things from under
    // them.
    if (!result)
      std::fprintf(stderr, "Could not open Vexa Manager: %s\n", result.error().display().c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(result ? 0 : 1);
  }
  if (!result) return fail(Error("Could not open Vexa Manager").caused_by(result.error()));
  return {};
}

}  // namespace vexa
