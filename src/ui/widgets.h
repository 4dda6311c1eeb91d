// The shared drawing pieces every page uses: frosted cards with rims, the
// sidebar entry backgrounds and the small widgets ImGui lacks. Texts given to
// these helpers are drawn as they are, never as format strings or ids.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/style.h"

namespace vexa {

// A label: text plus the size, colour, weight and letter spacing a page gives it.
struct RichText {
  std::string text;
  float size_pt = 14.0f;
  std::optional<Color> colour;
  bool is_strong = false;
  bool is_mono = false;
  float letter_spacing = 0.0f;

  RichText& size(float s) {
    size_pt = s;
    return *this;
  }
  RichText& color(Color c) {
    colour = c;
    return *this;
  }
  RichText& strong() {
    is_strong = true;
    return *this;
  }
  RichText& mono() {
    is_mono = true;
    return *this;
  }
  RichText& spacing(float s) {
    letter_spacing = s;
    return *this;
  }
};

// A rich text with no option set.
inline RichText styled_text(std::string text) {
  RichText rich;
  rich.text = std::move(text);
  return rich;
}

// Draws the label as one item; wraps within `wrap_width` when it is positive.
void label(const RichText& text, float wrap_width = 0.0f);
ImVec2 measure(const RichText& text, float wrap_width = 0.0f);
// Paints the label at `pos` without laying out an item (and records it).
void paint_text(ImDrawList* list, ImVec2 pos, const RichText& text);
// Text cut with "…" to fit `max_width`.
std::string elide(const RichText& text, float max_width);

// Vertical and horizontal space in points.
void space(float points);
void hspace(float points);
// A horizontal line `width` wide at the cursor (the toolkit's runs on to the
// window's edge, through a card's margin).
void separator(float width);

// --- Cards ---

// max(card width − 42, 50): the width every card's content sets for itself.
float card_content_width(float card_width);
// Makes the current card content (or group) at least `width` wide, or, at
// its start, at least `height` high.
void set_content_width(float width);
void set_content_height(float height);

// One frosted card at the cursor; `content` draws its inside top to bottom,
// in an area exactly max(card width − 42, 50) wide whatever it holds (the
// toolkit's available width ends there too). Returns the outer rectangle.
Rect draw_card(float card_width, const std::function<void()>& content);

// --- Rims ---

struct RimGradient {
  Rect rect;
  float base_alpha = 19.0f;
  [[nodiscard]] ImU32 operator()(ImVec2 p) const;
};

RimGradient rim_gradient(const Rect& rect, float base_alpha);

// A closed outline with rounded corners (radius min(h/2, w/2, 12)), not yet
// painted: 36 points, or 4 when the radius is 0.
struct Outline {
  std::vector<ImVec2> points;
  bool closed = true;
  RimGradient gradient;
};
Outline pill_shape(const Rect& rect);

// Strokes an outline with its per-point gradient, `inside` shifts it half a
// stroke into the shape.
void paint_outline(ImDrawList* list, const Outline& outline, float thickness, bool inside);

// A soft shadow: the rounded rect faded out over `blur` points.
void paint_shadow(ImDrawList* list, const Rect& rect, float rounding, Color colour, float blur,
                  ImDrawFlags corners = ImDrawFlags_RoundCornersAll);

// --- Sidebar entries ---

void entry_panel(const Rect& entry, bool emphasised, float right_edge);
void selected_entry_tab(const Rect& entry, float right_edge);
// The 52 outline points of a selected entry (shared with its mesh and rim).
std::vector<ImVec2> selected_entry_outline(const Rect& entry, float right_edge);

// --- Small widgets ---

void section_caption(std::string_view text);
void status_badge(std::string_view text, Color colour);
// The large rounded button; true when clicked. `id` keeps the widget's
// identity independent of its text.
bool action_button(const char* id, std::string_view text, bool primary, bool enabled);
// A plain button whose label is not an id.
bool text_button(const char* id, std::string_view text, ImVec2 min_size = {0, 0});
void spinner(float radius = 8.0f, Color colour = palette::teal);
// --- The theme where the toolkit has no colour of its own ---

// The stroke of a frame in `state` (the toolkit strokes every state alike).
void frame_stroke(ImDrawList* list, const Rect& frame, WidgetState state);
// The same for the last item, from its hovered and pressed state.
void item_frame_stroke();

// The sunken fill for text fields and bars while the guard lives.
class SunkenFill {
 public:
  SunkenFill();
  ~SunkenFill();
  SunkenFill(const SunkenFill&) = delete;
  SunkenFill& operator=(const SunkenFill&) = delete;
};
[[nodiscard]] inline SunkenFill sunken_fill() { return {}; }

// A single-line text field on the sunken fill; `hint` may be null.
bool text_field(const char* id, const char* hint, std::string& text, ImGuiInputTextFlags flags = 0);
bool check_box(const char* label, bool& value);
// A slider without value text whose rail is filled up to the handle.
bool slider(const char* id, std::int64_t& value, std::int64_t minimum, std::int64_t maximum,
            float width = theme::slider_width);

// Shadows under every window and pop-up of this frame; called once, after
// the last window ended.
void paint_window_shadows();

// A combo box whose closed text is painted as it is (the toolkit cuts its own
// preview at "##", and device texts are never ids); true while its list is open.
bool text_combo(const char* id, std::string_view preview, float width);
// One entry of an open combo list: its id is the index, its text painted as it is.
bool combo_entry(std::size_t index, std::string_view text, bool selected);
// A header `width` wide (not the window's, as ImGui's collapsing header is)
// that opens and closes the block below it; closed at first. True while open.
bool disclosure(const char* id, std::string_view title, float width);
// Underlined on hover with a hand cursor; true when clicked (the caller opens
// the browser).
bool hyperlink(const char* id, std::string_view text, Color colour = palette::teal);

}  // namespace vexa
