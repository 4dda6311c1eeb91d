// What the window runner offers the application it drives, and what the two
// exchange every frame. Header only and free of GLFW and GL, so the UI code
// and its headless tests use it without a window.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/repaint.h"
#include "ui/image.h"

namespace vexa {

enum class ResizeDirection : std::uint8_t {
  North,
  South,
  East,
  West,
  NorthEast,
  SouthEast,
  NorthWest,
  SouthWest,
};

// One frame's exchange between the runner and the application. The runner
// fills the first block before the frame; the application fills the second.
struct WindowIo {
  // From the runner.
  bool maximized = false;
  bool close_requested = false;        // by the system, or asked for last frame
  std::vector<RgbaImage> screenshots;  // read back from an earlier frame, as asked

  // To the runner.
  bool cancel_close = false;              // refuse this frame's close request
  bool close = false;                     // close (goes through next frame's guard)
  bool start_drag = false;                // move the window with the pointer
  std::optional<ResizeDirection> resize;  // resize with the pointer from that edge
  std::optional<bool> set_maximized;
  bool screenshot = false;  // read this frame back, deliver it later
};

enum class TextureFilter : std::uint8_t { Linear, Nearest };

// Uploads pictures for the UI; owned by the runner, used on the UI thread only.
class TextureHost {
 public:
  virtual ~TextureHost() = default;
  virtual ImTextureID create(const RgbaImage& image, TextureFilter filter) = 0;
  virtual void destroy(ImTextureID id) = 0;
  // The font atlas's one-channel texture, and its pixels read back: once it
  // is uploaded they are kept nowhere else. A host without them makes none
  // and reads nothing.
  virtual ImTextureID create_alpha(int /*width*/, int /*height*/, const unsigned char* /*alpha*/) {
    return ImTextureID{};
  }
  virtual std::vector<std::uint8_t> read_alpha(ImTextureID /*id*/, int /*width*/, int /*height*/) {
    return {};
  }
};

// An uploaded picture, freed when the last copy goes (on the UI thread). The
// runner frees whatever is still alive before its GL context ends.
class Texture {
 public:
  Texture() = default;
  Texture(TextureHost& host, const RgbaImage& image, TextureFilter filter = TextureFilter::Linear)
      : handle_(std::make_shared<Handle>(host, host.create(image, filter), image.width,
                                         image.height)) {}

  [[nodiscard]] ImTextureID id() const { return handle_ ? handle_->id : ImTextureID{}; }
  [[nodiscard]] ImVec2 size() const {
    return handle_ ? ImVec2(static_cast<float>(handle_->width), static_cast<float>(handle_->height))
                   : ImVec2(0, 0);
  }
  explicit operator bool() const { return handle_ && handle_->id; }

 private:
  struct Handle {
    Handle(TextureHost& h, ImTextureID i, int w, int ht) : host(&h), id(i), width(w), height(ht) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
      if (id) host->destroy(id);
    }
    TextureHost* host;
    ImTextureID id;
    int width, height;
  };
  std::shared_ptr<Handle> handle_;
};

// The toolkit context handed to the application's constructor: repaint
// requests from any thread, textures on the UI thread.
struct UiContext {
  RepaintHandle repaint;
  TextureHost* textures = nullptr;  // outlives the application
};

// The application object the runner drives, one frame function per frame.
class WindowApplication {
 public:
  virtual ~WindowApplication() = default;
  // `area` is the window's root UI area in points (origin top-left).
  virtual void frame(const ImRect& area, WindowIo& io) = 0;
  // Colour the window is cleared to before each frame (unmultiplied RGBA).
  [[nodiscard]] virtual ImVec4 clear_color() const { return {0, 0, 0, 0}; }
};

}  // namespace vexa
