// The program's look: palette, theme, fonts and the pop-up style.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdint>

namespace vexa {

// A rectangle in points; x grows to the right, y downwards.
struct Rect {
  ImVec2 min;
  ImVec2 max;
  Rect() = default;
  Rect(ImVec2 min_corner, ImVec2 max_corner) : min(min_corner), max(max_corner) {}
  Rect(const ImRect& r) : min(r.Min), max(r.Max) {}  // NOLINT: the toolkit's own rectangles
  operator ImRect() const { return ImRect(min, max); }
  [[nodiscard]] float width() const { return max.x - min.x; }
  [[nodiscard]] float height() const { return max.y - min.y; }
};

// Four bytes with colour channels premultiplied by alpha, as the look is
// written down. ImGui wants straight alpha: convert with `im_color` only.
struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  friend constexpr bool operator==(Color, Color) = default;
};

constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {r, g, b, 255}; }
constexpr Color premultiplied(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  return {r, g, b, a};
}
// A colour given with straight alpha, stored premultiplied.
Color unmultiplied(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a);
// Every byte times `factor`, rounded (a premultiplied colour at that opacity).
Color scaled(Color c, float factor);

// The one conversion to ImGui's straight-alpha colours.
ImU32 im_color(Color c);
ImVec4 im_color4(Color c);

namespace palette {
inline constexpr Color light = rgb(235, 240, 247);
inline constexpr Color grey_blue = rgb(139, 153, 173);
inline constexpr Color teal = rgb(67, 221, 193);
inline constexpr Color amber = rgb(244, 191, 99);
inline constexpr Color coral = rgb(250, 130, 138);
inline constexpr Color rim_blue = rgb(191, 222, 255);
inline constexpr Color faint_stroke = premultiplied(35, 35, 35, 35);
}  // namespace palette

// The theme's widget values, for what the pages paint themselves where the
// toolkit has no colour of its own (strokes by state, the slider's filled
// rail, shadows under windows and pop-ups).
namespace theme {
inline constexpr Color panel_fill = rgb(24, 31, 41);
inline constexpr Color window_fill = premultiplied(12, 17, 28, 154);
inline constexpr Color sunken_fill = premultiplied(0, 0, 0, 82);
inline constexpr Color selection_fill = rgb(29, 75, 72);
inline constexpr Color selection_stroke = palette::teal;
inline constexpr Color shadow = premultiplied(0, 0, 0, 108);
inline constexpr float shadow_dx = -6, shadow_dy = 7, shadow_blur = 12;
inline constexpr float widget_rounding = 7;
inline constexpr float min_widget_width = 40, min_widget_height = 30;
inline constexpr float slider_width = 150;
}  // namespace theme

enum class WidgetState { Inactive, Hovered, Active };
// Pressed wins over hovered.
WidgetState widget_state(bool hovered, bool active);

struct WidgetLook {
  Color fill;
  Color stroke;
  friend bool operator==(const WidgetLook&, const WidgetLook&) = default;
};
WidgetLook widget_look(WidgetState state);

// Sets the style and loads the fonts into the context's atlas (once per atlas).
void apply_theme();

// The fonts, baked at the sizes the pages draw; the nearest size is used.
ImFont* ui_font(float size, bool strong = false);
ImFont* mono_font();

// The style of combo-box pop-ups while the returned guard lives; open the
// combo inside its scope.
class PopupStyle {
 public:
  PopupStyle();
  ~PopupStyle();
  PopupStyle(const PopupStyle&) = delete;
  PopupStyle& operator=(const PopupStyle&) = delete;
};
[[nodiscard]] inline PopupStyle popup_style() { return {}; }

}  // namespace vexa
