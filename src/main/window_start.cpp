#include "main/window_start.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/embedded.h"
#include "main/launch_options.h"
#include "ui/image.h"
#include "ui/window/runner.h"

namespace vexa {
namespace {

// Until the App joins the build: the window's plain frame and the capture.
class PlaceholderApp final : public WindowApplication {
 public:
  PlaceholderApp(LaunchOptions options, RepaintHandle repaint)
      : options_(std::move(options)), repaint_(std::move(repaint)) {}

  void frame(WindowIo& io) override {
    if (io.close_requested) return;
    repaint_.request_after(std::chrono::milliseconds(150));
    for (const RgbaImage& shot : io.screenshots) {
      if (!options_.capture) continue;
      std::error_code ec;
      std::filesystem::create_directories(std::filesystem::path(*options_.capture).parent_path(),
                                          ec);
      if (auto saved = save_image(*options_.capture, shot); !saved)
        std::fprintf(stderr, "Screenshot failed: %s\n", saved.error().display().c_str());
      io.close = true;
    }
    if (options_.capture && !requested_ &&
        std::chrono::steady_clock::now() - started_ > std::chrono::seconds(3)) {
      io.screenshot = true;
      requested_ = true;
    }
    ImDrawList* dl = ImGui::GetBackgroundDrawList();
    dl->AddRectFilled(ImVec2(0, 0), io.size, IM_COL32(6, 16, 51, 255), 18);
    dl->AddRectFilled(ImVec2(0, 0), ImVec2(222, io.size.y), IM_COL32(16, 20, 28, 255), 18,
                      ImDrawFlags_RoundCornersLeft);
  }

 private:
  LaunchOptions options_;
  RepaintHandle repaint_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  bool requested_ = false;
};

Result<RgbaImage> window_icon() {
  auto logo = decode_image(embedded_file("quendrel-logo.png"));
  if (!logo) return fail(Error("Could not load the Quendrel app icon").caused_by(logo.error()));
  ImageSize size = fit_within({logo->width, logo->height}, {256, 256});
  return resize_lanczos3(*logo, size.width, size.height);
}

}  // namespace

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
  Status result = run_window(settings, [&](const WindowServices& services) {
    opened = true;
    return std::make_unique<PlaceholderApp>(std::move(options), services.repaint);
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
