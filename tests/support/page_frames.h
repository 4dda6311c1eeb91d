// Headless ImGui frames for page tests: a themed context with fonts, inert
// textures, a mouse to move and click, and look-ups in what a frame painted.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/textures.h"

namespace vexa::testing {

// The shapes the current context's last frame painted in `colour`
// (straight-alpha ImGui colour), in paint order: each one's bounds and the
// clip rectangle it was painted in.
struct Shape {
  ImRect bounds;
  ImRect clip;
};
std::vector<Shape> painted_shapes(ImU32 colour);

class PageFrames {
 public:
  explicit PageFrames(ImVec2 size = {1220, 900});
  ~PageFrames();
  PageFrames(const PageFrames&) = delete;
  PageFrames& operator=(const PageFrames&) = delete;

  using Draw = std::function<void()>;

  // One frame with `draw` inside a window covering the whole display.
  void frame(const Draw& draw);
  // Hover, press and release at `at`, one frame each.
  void click(ImVec2 at, const Draw& draw);

  void move(ImVec2 at) { ImGui::GetIO().MousePos = at; }
  void set_button(bool down) { ImGui::GetIO().MouseDown[0] = down; }

  // The centre of the first shape of the last frame painted in `colour`
  // (straight-alpha ImGui colour) inside a visible clip rectangle.
  std::optional<ImVec2> find_colour(ImU32 colour, int occurrence = 0) const;

  // Every text the last frame laid out or painted, one per line. ImGui ends
  // the log with the first pop-up or tooltip window, so keep the mouse off
  // tooltips when reading it.
  [[nodiscard]] const std::string& texts() const { return texts_; }

  // The widget under the mouse after the last frame (0: none).
  [[nodiscard]] ImGuiID hovered() const;

  [[nodiscard]] ImVec2 size() const { return size_; }
  HeadlessTextureHost textures;

 private:
  ImGuiContext* context_ = nullptr;
  ImGuiContext* previous_ = nullptr;
  UiResources resources_;
  ImVec2 size_;
  std::string texts_;
};

}  // namespace vexa::testing
