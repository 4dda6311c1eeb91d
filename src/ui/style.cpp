#include "ui/style.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "ui/fonts.h"

namespace vexa {

namespace {

std::uint8_t round_byte(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(std::lround(v));
}

}  // namespace

Color unmultiplied(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  auto mul = [a](std::uint8_t c) { return round_byte(c * (a / 255.0f)); };
  return {mul(r), mul(g), mul(b), a};
}

Color scaled(Color c, float factor) {
  return {round_byte(c.r * factor), round_byte(c.g * factor), round_byte(c.b * factor),
          round_byte(c.a * factor)};
}

ImU32 im_color(Color c) {
  if (c.a == 0) return IM_COL32(0, 0, 0, 0);
  auto straight = [&](std::uint8_t v) { return round_byte(v * 255.0f / c.a); };
  return IM_COL32(straight(c.r), straight(c.g), straight(c.b), c.a);
}

ImVec4 im_color4(Color c) { return ImGui::ColorConvertU32ToFloat4(im_color(c)); }

WidgetState widget_state(bool hovered, bool active) {
  if (active) return WidgetState::Active;
  return hovered ? WidgetState::Hovered : WidgetState::Inactive;
}

WidgetLook widget_look(WidgetState state) {
  switch (state) {
    case WidgetState::Hovered:
      return {premultiplied(25, 35, 49, 109), rgb(72, 120, 119)};
    case WidgetState::Active:
      return {premultiplied(12, 47, 46, 118), palette::teal};
    case WidgetState::Inactive:
      break;
  }
  return {premultiplied(14, 19, 29, 77), palette::faint_stroke};
}

void apply_theme() {
  ImGuiStyle& style = ImGui::GetStyle();
  style = ImGuiStyle();
  ImGui::StyleColorsDark(&style);

  const WidgetLook inactive = widget_look(WidgetState::Inactive);
  const WidgetLook hovered = widget_look(WidgetState::Hovered);
  const WidgetLook active = widget_look(WidgetState::Active);
  ImVec4* colors = style.Colors;
  colors[ImGuiCol_Text] = im_color4(palette::light);
  colors[ImGuiCol_WindowBg] = im_color4(theme::window_fill);
  colors[ImGuiCol_PopupBg] = im_color4(theme::window_fill);
  colors[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  colors[ImGuiCol_MenuBarBg] = im_color4(theme::panel_fill);
  colors[ImGuiCol_Border] = im_color4(palette::faint_stroke);
  colors[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
  // Sliders, combo boxes, check boxes and drag values; text fields and bars
  // ask for the sunken fill themselves.
  colors[ImGuiCol_FrameBg] = im_color4(inactive.fill);
  colors[ImGuiCol_FrameBgHovered] = im_color4(hovered.fill);
  colors[ImGuiCol_FrameBgActive] = im_color4(active.fill);
  colors[ImGuiCol_Button] = im_color4(inactive.fill);
  colors[ImGuiCol_ButtonHovered] = im_color4(hovered.fill);
  colors[ImGuiCol_ButtonActive] = im_color4(active.fill);
  colors[ImGuiCol_Header] = im_color4(theme::selection_fill);
  colors[ImGuiCol_HeaderHovered] = im_color4(hovered.fill);
  colors[ImGuiCol_HeaderActive] = im_color4(active.fill);
  colors[ImGuiCol_TextSelectedBg] = im_color4(theme::selection_fill);
  colors[ImGuiCol_CheckMark] = im_color4(palette::teal);
  colors[ImGuiCol_SliderGrab] = im_color4(palette::teal);
  colors[ImGuiCol_SliderGrabActive] = im_color4(palette::teal);
  colors[ImGuiCol_NavHighlight] = im_color4(palette::teal);
  colors[ImGuiCol_Separator] = im_color4(palette::faint_stroke);
  colors[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);

  style.WindowBorderSize = 1.0f;
  style.PopupBorderSize = 1.0f;
  style.ChildBorderSize = 0.0f;
  style.FrameBorderSize = 1.0f;
  style.FrameRounding = theme::widget_rounding;
  style.GrabRounding = theme::widget_rounding;
  style.PopupRounding = theme::widget_rounding;
  style.ItemSpacing = ImVec2(12, 10);
  style.FramePadding = ImVec2(14, 9);

  ImGuiIO& io = ImGui::GetIO();
  if (!holds_program_fonts(*io.Fonts)) {
    // The bake allocates on several threads; none may count into a context.
    ImGuiContext* context = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(nullptr);
    bake_fonts(*io.Fonts);
    ImGui::SetCurrentContext(context);
  }
  io.FontDefault = ui_font(14);
  // The optional system font of other platforms never exists here.
}

PopupStyle::PopupStyle() {
  ImGui::PushStyleColor(ImGuiCol_PopupBg, im_color4(theme::panel_fill));
  ImGui::PushStyleColor(ImGuiCol_Border, im_color4(rgb(77, 96, 119)));
  ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 1.0f);
}

PopupStyle::~PopupStyle() {
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(2);
}

}  // namespace vexa
