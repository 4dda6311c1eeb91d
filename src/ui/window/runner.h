// The window runner: one undecorated GLFW window with an OpenGL context and
// ImGui, drawing frames only when asked, moving and resizing itself. What it
// drives is a small application interface; the App is adapted to it.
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

namespace vexa {

enum class WindowEdge : std::uint8_t {
  North,
  South,
  East,
  West,
  NorthEast,
  SouthEast,
  NorthWest,
  SouthWest,
};

// One frame's exchange. The runner fills the first block before the frame;
// the application fills the second.
struct WindowIo {
  ImVec2 size;  // the window's root area in points, origin top-left
  bool maximized = false;
  bool close_requested = false;        // by the system, or asked for last frame
  std::vector<RgbaImage> screenshots;  // read back from an earlier frame

  bool cancel_close = false;         // refuse this frame's close request
  bool close = false;                // close (through the next frame's guard)
  bool start_drag = false;           // move the window with the pointer
  std::optional<WindowEdge> resize;  // resize from that edge with the pointer
  std::optional<bool> set_maximized;
  bool screenshot = false;  // read this frame back, deliver it later
};

// GL textures for the UI thread. Whatever is still alive when the window
// closes is freed by the runner before its context goes.
class TextureHost {
 public:
  virtual ~TextureHost() = default;
  // Linear filtering, clamp-to-edge, no mipmaps.
  virtual ImTextureID create(const RgbaImage& image) = 0;
  virtual void destroy(ImTextureID id) = 0;
};

class WindowApplication {
 public:
  virtual ~WindowApplication() = default;
  // Between ImGui::NewFrame and ImGui::Render.
  virtual void frame(WindowIo& io) = 0;
  // Unmultiplied RGBA the window is cleared to before each frame.
  [[nodiscard]] virtual ImVec4 clear_color() const { return {0, 0, 0, 0}; }
};

struct WindowServices {
  RepaintHandle repaint;  // wakes the loop from any thread
  TextureHost* textures;  // outlives the application
};

struct WindowSettings {
  std::string title;
  std::string application_id;
  int width = 1220;
  int height = 900;
  int min_width = 1000;
  int min_height = 760;
  RgbaImage icon;  // empty: the system's
  bool transparent = true;
  bool decorated = false;
  bool keep_geometry = true;  // restore and store position and size
};

// Builds the application once the window exists, on the UI thread.
using ApplicationFactory = std::function<std::unique_ptr<WindowApplication>(const WindowServices&)>;

// Opens the window and drives the application until the window closes. The
// application is dropped and every texture freed before the GL context goes.
// Fails when the window cannot be opened.
Status run_window(const WindowSettings& settings, const ApplicationFactory& make_application);

}  // namespace vexa
