// The window runner: one undecorated GLFW window with an OpenGL context and
// ImGui, drawing frames only when asked, moving and resizing itself.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/repaint.h"
#include "ui/image.h"
#include "ui/window/host.h"

namespace vexa {

struct WindowSettings {
  std::string title;
  std::string application_id;
  int width = 1220;
  int height = 900;
  int min_width = 1000;
  int min_height = 760;
  RgbaImage icon;  // empty: the system's
  // An icon still being made elsewhere, asked once a frame until it answers;
  // an error ends the run with that error.
  std::function<std::optional<Result<RgbaImage>>()> icon_later;
  // Told the window's size in points once it is known, on the UI thread and
  // before the toolkit starts: work the first frame needs can begin elsewhere.
  std::function<void(int width, int height)> on_size_known;
  bool transparent = true;
  bool decorated = false;
  bool keep_geometry = true;  // restore and store position and size
};

// Builds the application once the window exists, on the UI thread.
using ApplicationFactory = std::function<std::unique_ptr<WindowApplication>(const UiContext&)>;

// Opens the window and drives the application until the window closes. The
// application is dropped and every texture freed before the GL context goes.
// Fails when the window cannot be opened.
Status run_window(const WindowSettings& settings, const ApplicationFactory& make_application);

}  // namespace vexa
