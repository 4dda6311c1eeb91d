/*
 * Does the look's colour arithmetic, builds the fonts and installs both in the toolkit's style.
 * Colours stay premultiplied until im_color makes them straight for drawing. apply_theme needs a
 * current context; it fills the style from the palette and widget_look and builds one font set per
 * atlas, which ui_font and mono_font then find through the current context's atlas. Until a set
 * exists, both fall back to the toolkit's current font.
 */
#include "ui/style.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "base/embedded.h"

namespace vexa {

namespace {

// Every size a page draws text at; each is baked in both weights.
constexpr std::array<float, 9> FONT_SIZES = {10, 11, 12, 13, 14, 18, 25, 28, 30};

// Latin, Latin-1, Latin Extended-A, general punctuation ("…", "•"), arrows
// ("→"), geometric shapes, check marks and the replacement character.
constexpr ImWchar GLYPH_RANGES[] = {0x0020, 0x00FF, 0x0100, 0x017F, 0x2000, 0x206F, 0x2190, 0x21FF,
                                    0x25A0, 0x25FF, 0x2713, 0x2717, 0xFFFD, 0xFFFD, 0};

// The faces of one atlas, with the same index as FONT_SIZES. The atlas owns the fonts, so the
// pointers are good only while it keeps them.
struct FontSet {
  ImFontAtlas* atlas = nullptr;  // only compared, never dereferenced when stale
  std::array<ImFont*, FONT_SIZES.size()> regular{};
  std::array<ImFont*, FONT_SIZES.size()> bold{};
  ImFont* mono = nullptr;
};

// UI thread only; one entry per atlas (tests share one atlas between contexts).
std::vector<FontSet>& font_sets() {
  static std::vector<FontSet> sets;
  return sets;
}

// The returned pointer leads into the vector and lasts only until a set is added or dropped.
FontSet* current_font_set() {
  ImGuiContext* context = ImGui::GetCurrentContext();
  if (!context) return nullptr;
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  auto& sets = font_sets();
  // An atlas freed and another made at its address must not find stale fonts.
  std::erase_if(sets, [&](const FontSet& set) {
    // A set is kept if its first regular face is still the atlas's first font and the atlas is
    // built. build_fonts adds that face right after clearing the atlas.
    return set.atlas == atlas &&
           !(atlas->Fonts.Size > 0 && atlas->Fonts[0] == set.regular[0] && atlas->IsBuilt());
  });
  for (auto& set : sets)
    if (set.atlas == atlas) return &set;
  return nullptr;
}

// Returns null for an embedded file without data; build_fonts then takes the toolkit's face
// instead, or the regular one for bold.
ImFont* add_embedded(ImFontAtlas* atlas, const char* name, float size, bool merge = false) {
  auto data = embedded_file(name);
  if (data.empty()) return nullptr;
  ImFontConfig config;
  config.FontDataOwnedByAtlas = false;  // the bytes live in the executable
  config.OversampleH = 2;
  config.OversampleV = 1;
  config.MergeMode = merge;
  return atlas->AddFontFromMemoryTTF(const_cast<unsigned char*>(data.data()),
                                     static_cast<int>(data.size()), size, &config, GLYPH_RANGES);
}

FontSet build_fonts(ImFontAtlas* atlas) {
  // This frees the atlas's earlier fonts, so ImFont pointers taken before are dead afterwards.
  atlas->Clear();
  FontSet set;
  set.atlas = atlas;
  for (std::size_t i = 0; i < FONT_SIZES.size(); ++i) {
    set.regular[i] = add_embedded(atlas, "DejaVuSans.ttf", FONT_SIZES[i]);
    set.bold[i] = add_embedded(atlas, "DejaVuSans-Bold.ttf", FONT_SIZES[i]);
    if (!set.regular[i]) set.regular[i] = atlas->AddFontDefault();
    if (!set.bold[i]) set.bold[i] = set.regular[i];
  }
  // The toolkit's own monospace face, with DejaVu filling in what it lacks.
  set.mono = atlas->AddFontDefault();
  // Merging goes into the font added last, so this has to follow the mono face directly.
  add_embedded(atlas, "DejaVuSans.ttf", 13, true);
  atlas->Build();
  return set;
}

// A tie keeps the smaller size, since the test is strict and the sizes ascend: 16 is as far from
// 14 as from 18 and gives 14.
std::size_t nearest_size(float size) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < FONT_SIZES.size(); ++i)
    if (std::fabs(FONT_SIZES[i] - size) < std::fabs(FONT_SIZES[best] - size)) best = i;
  return best;
}

std::uint8_t round_byte(float v) {
  // Written as a negated test so that NaN ends up here too and does not reach lround.
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(std::lround(v));
}

}  // namespace

// For example, (200, 100, 0) at alpha 128 is stored as (100, 50, 0, 128).
Color unmultiplied(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  auto mul = [a](std::uint8_t c) { return round_byte(c * (a / 255.0f)); };
  return {mul(r), mul(g), mul(b), a};
}

// Alpha shrinks along with the channels, which keeps the hue: teal at 0.12 gives (8, 27, 23, 31),
// and im_color turns that back into (66, 222, 189) at alpha 31.
Color scaled(Color c, float factor) {
  return {round_byte(c.r * factor), round_byte(c.g * factor), round_byte(c.b * factor),
          round_byte(c.a * factor)};
}

// Divides alpha out again: the window fill (12, 17, 28, 154) becomes (20, 28, 46) at alpha 154.
// Alpha 0 cannot be divided by and gives transparent black; a channel above its alpha is capped at
// 255 by round_byte.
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

// Looks are also compared by value: painted_button lets a button follow its state if its colours
// equal the inactive look.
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

// The face may be baked at another size than asked for, so drawing code has to pass or scale to
// the exact size, as FontScope does. Without a context the result is null.
ImFont* ui_font(float size, bool strong) {
  FontSet* set = current_font_set();
  if (!set) return ImGui::GetCurrentContext() ? ImGui::GetFont() : nullptr;
  const std::size_t i = nearest_size(size);
  return strong ? set->bold[i] : set->regular[i];
}

ImFont* mono_font() {
  FontSet* set = current_font_set();
  if (!set) return ImGui::GetFont();
  return set->mono;
}

void apply_theme() {
  ImGuiStyle& style = ImGui::GetStyle();
  // Starting from a fresh style drops earlier changes, so calling this again gives the same style.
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
  // The set has to exist before ui_font is asked for the default below. If this atlas already has
  // one the build is skipped, which keeps font pointers in use valid.
  if (!current_font_set()) font_sets().push_back(build_fonts(io.Fonts));
  io.FontDefault = ui_font(14);
  // The optional system font of other platforms never exists here.
}

// The two colours and one variable pushed here are popped by the destructor, so the counts have to
// change together.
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
