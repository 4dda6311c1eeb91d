/*
 * Opens the window and builds the App inside it. start_window checks the embedded logo's header,
 * starts the icon work in the background, then hands run_window a callback that calls create_app
 * once a UiContext exists. Whether that callback ran decides how the run ends: before it, errors
 * go back to the caller; after it, the process ends here with its own message and status.
 */
#include "main/window_start.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/channel.h"
#include "base/embedded.h"
#include "main/cli.h"
#include "platform/heap.h"
#include "platform/process_end.h"
#include "ui/backdrop.h"
#include "ui/image.h"
#include "ui/pictures.h"
#include "ui/window/runner.h"

namespace vexa {
namespace {

// Outermost message of the icon errors made here; start_window compares against it to recognise
// them, so both sides must share this constant.
constexpr const char* kIconFailure = "Could not load the Quendrel app icon";

Result<RgbaImage> window_icon(const Result<RgbaImage>& logo) {
  if (!logo) return fail(Error(kIconFailure).caused_by(logo.error()));
  ImageSize size = fit_within({logo->width, logo->height}, {256, 256});
  return resize_lanczos3(*logo, size.width, size.height);
}

// Decoding and scaling the logo takes as long as GLFW takes to open the
// window, so the two overlap: the header is checked first, the pixels arrive
// a frame or two after the window. The sidebar's logo comes from the same
// decoding.
std::function<std::optional<Result<RgbaImage>>()> icon_in_background() {
  auto [tx, rx] = make_channel<Result<RgbaImage>>();
  prepare_logo([tx](const Result<RgbaImage>& logo) { tx.send(window_icon(logo)); });
  auto receiver = std::make_shared<Receiver<Result<RgbaImage>>>(std::move(rx));
  // An empty optional means "ask again later"; a channel closed without a value becomes an error,
  // so the poller does not wait forever. The receiver is shared because std::function needs a
  // copyable callable.
  return [receiver]() -> std::optional<Result<RgbaImage>> {
    auto got = receiver->try_recv();
    if (got.status == RecvStatus::Value) return std::move(*got.value);
    if (got.status == RecvStatus::Closed) return fail(Error(kIconFailure));
    return std::nullopt;
  };
}

}  // namespace

std::unique_ptr<App> create_app(const UiContext& context, LaunchOptions options,
                                AppServices services) {
  // Only the capture path is moved out of the options; the arguments and flags are still read
  // below.
  std::unique_ptr<App> app =
      new_app(context, options.demo, std::move(options.capture), std::move(services));

  if (auto device = preferred_device_argument(options.arguments))
    set_preferred_device(*app, *device);

  if (options.firmware_page) {
    app->view = View::Device;
    Tab* active = nullptr;
    // With no active tab, or an id that matches none, the pointer stays null and the request is
    // left pending on the App.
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
    // Tested before the flag is set below, so a rescan is requested only when automatic rescanning
    // was still off.
    if (!app->manual_page.demo && !app->manual_page.auto_rescan)
      request_port_rescan(app->manual_page);
    app->manual_page.auto_rescan = true;
  }
  return app;
}

Status start_window(const std::vector<std::string>& args) {
  LaunchOptions options = launch_options(args);
  const bool preview = is_preview_run(options);
  const std::span<const unsigned char> logo = embedded_file("quendrel-logo.png");
  if (auto header = probe_image(logo); !header)
    return fail(Error(kIconFailure).caused_by(header.error()));

  return_freed_memory_promptly();

  WindowSettings settings;
  settings.title = "Vexa Manager";
  settings.application_id = application_identifier(preview);
  settings.icon_later = icon_in_background();
  settings.on_size_known = [](int width, int height) {
    prepare_backdrops(static_cast<float>(width), static_cast<float>(height));
  };
  settings.keep_geometry = !preview;

  // Set before create_app runs, so a failure at any later point counts as opened.
  bool opened = false;
  Status result = run_window(settings, [&](const UiContext& context) {
    opened = true;
    // The options are moved away, so this callback can serve one call only; preview was worked out
    // earlier for that reason.
    return create_app(context, std::move(options));
  });
  const bool icon_failed = !result && result.error().message() == kIconFailure;
  if (opened) {
    // Device workers, discovery and job threads are detached and may still
    // run: end here, before static destructors could pull things from under
    // them.
    if (!result)
      std::fprintf(stderr, "%s%s\n", icon_failed ? "" : "Could not open Vexa Manager: ",
                   result.error().display().c_str());
    end_process(result ? 0 : 1);
  }
  // An icon error already names what failed and goes back unwrapped; others gain the window
  // message as their outer cause.
  if (icon_failed) return result;
  if (!result) return fail(Error("Could not open Vexa Manager").caused_by(result.error()));
  return {};
}

}  // namespace vexa
