// A headless ImGui context: a font atlas with the program's fonts and no
// renderer, texture ids that are never drawn, and a recorder of the texts a
// frame drew, read back from the glyphs in its draw lists (so it sees every
// text, whichever call painted it, and only what was really painted).
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ui/textures.h"

namespace vexa::testing {

class HeadlessUi {
 public:
  // With `own_fonts`, an atlas of its own, baked anew, in place of the one
  // every headless context shares (glyphs added on demand stay in that one).
  explicit HeadlessUi(ImVec2 display = ImVec2(1220, 900), bool own_fonts = false);
  ~HeadlessUi();
  HeadlessUi(const HeadlessUi&) = delete;
  HeadlessUi& operator=(const HeadlessUi&) = delete;

  // Runs `draw` inside one frame and returns the texts it drew.
  std::string frame(const std::function<void()>& draw);

  // Pointer state for the next frame.
  void move_mouse(ImVec2 pos) { mouse_ = pos; }
  void press(bool down) { mouse_down_ = down; }
  // The mouse wheel turned by `lines` before the next frame (up is positive).
  void wheel(float lines) { wheel_ = lines; }
  // Two frames: pointer down on `pos`, then up (a click).
  void click(ImVec2 pos, const std::function<void()>& draw);

  // Keys as the backend reports them (each ImGuiKey is its own index here).
  void set_key(ImGuiKey key, bool down);
  void set_shift(bool down) { shift_ = down; }
  void set_ctrl(bool down) { ctrl_ = down; }
  // Two frames: the key down, then up (a tap).
  void press_key(ImGuiKey key, const std::function<void()>& draw);
  // One frame that receives `text` as typed characters.
  void type(std::string_view text, const std::function<void()>& draw);
  // Run in every frame just before the toolkit starts it, over what the
  // setters above gave: input as the window runner hands it over.
  std::function<void(ImGuiIO&)> before_frame;

  // The keyboard focus after the last frame: the focused item's rectangle
  // (none without a focus, or when the item was not drawn), whether its ring
  // shows, and the texts drawn within it on one line.
  [[nodiscard]] std::optional<ImRect> focused_rect() const;
  [[nodiscard]] bool focus_shown() const;
  [[nodiscard]] std::string focused_text() const;

  // Where the last frame painted `text` (its first occurrence, within one
  // window): the bounds of its glyphs and the clip rectangle they had.
  struct PaintedText {
    ImRect bounds;
    ImRect clip;
  };
  [[nodiscard]] std::optional<PaintedText> painted_text(std::string_view text) const;

  void set_display(ImVec2 display) { display_ = display; }
  [[nodiscard]] ImVec2 display() const { return display_; }
  [[nodiscard]] ImGuiContext* context() const { return context_; }
  HeadlessTextureHost textures;
  UiResources resources;  // bound to the context, with `textures`

 private:
  std::unique_ptr<ImFontAtlas> own_atlas_;  // outlives the context
  ImGuiContext* context_ = nullptr;
  ImGuiContext* previous_ = nullptr;
  ImVec2 display_;
  ImVec2 mouse_{-1, -1};
  bool mouse_down_ = false;
  float wheel_ = 0.0f;
  bool shift_ = false;
  bool ctrl_ = false;
};

// True when `texts` holds `needle`.
bool drew(const std::string& texts, std::string_view needle);

}  // namespace vexa::testing
