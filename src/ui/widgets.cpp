/*
 * Draws the pages' text, cards, outlines, shadows and small controls on top of ImGui. Most widgets
 * first register an item for layout and input, then paint into the window's draw list; custom
 * colours pass through im_color and mostly with_style_alpha, so that disabled regions dim. Text
 * goes through measure, label and paint_text, which share the choice of font and size. draw_card
 * runs its content first, learns the height from it, then paints shadow and glass underneath and
 * the rim on top. Outlines are point lists which stroke_path turns into antialiased triangles.
 */
#include "ui/widgets.h"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>

#include "ui/backdrop.h"
#include "ui/keyboard.h"
#include "ui/textures.h"

namespace vexa {

namespace {

// card_content_width and the settings page write twice this value as 42, so a change here has to
// be made there too.
constexpr float CARD_MARGIN = 21.0f;  // inner margin 20 plus the invisible border
constexpr float CARD_ROUNDING = 12.0f;
constexpr Color SHADOW = theme::shadow;

ImVec2 add(ImVec2 a, ImVec2 b) { return {a.x + b.x, a.y + b.y}; }

// Monospaced text has one font; its size_pt and is_strong are ignored here, and size_of reports
// the font's own size to match.
ImFont* font_of(const RichText& text) {
  return text.is_mono ? mono_font() : ui_font(text.size_pt, text.is_strong);
}

float size_of(const RichText& text, ImFont* font) {
  return text.is_mono ? font->FontSize : text.size_pt;
}

ImU32 colour_of(const RichText& text) {
  // GetColorU32 has already applied the style's alpha, so only a custom colour is multiplied
  // below; doing both would dim theme text twice.
  ImU32 c = text.colour ? im_color(*text.colour) : ImGui::GetColorU32(ImGuiCol_Text);
  if (text.colour) {
    // Disabled regions dim custom colours as the toolkit dims its own.
    ImVec4 v = ImGui::ColorConvertU32ToFloat4(c);
    v.w *= ImGui::GetStyle().Alpha;
    c = ImGui::ColorConvertFloat4ToU32(v);
  }
  return c;
}

// For colours handed straight to a draw list, which bypass the style's alpha. Do not feed it
// results of GetColorU32, which include it.
ImU32 with_style_alpha(ImU32 c) {
  ImVec4 v = ImGui::ColorConvertU32ToFloat4(c);
  v.w *= ImGui::GetStyle().Alpha;
  return ImGui::ColorConvertFloat4ToU32(v);
}

// One UTF-8 code point from `s`; advances it.
unsigned int next_codepoint(const char*& s, const char* end) {
  unsigned int c = 0;
  const int n = ImTextCharFromUtf8(&c, s, end);
  // Moves on by at least one byte even when nothing was decoded; otherwise the loops over the text
  // would not end.
  s += n > 0 ? n : 1;
  return c;
}

// One line, without wrapping. The extra spacing falls only between characters: three advances of 6
// points with a spacing of 1.6 make 18 + 3.2 = 21.2.
ImVec2 measure_spaced(const RichText& text, ImFont* font, float size) {
  const float scale = size / font->FontSize;
  float width = 0;
  int count = 0;
  for (const char *s = text.text.data(), *end = s + text.text.size(); s < end;) {
    width += font->GetCharAdvance(static_cast<ImWchar>(next_codepoint(s, end))) * scale;
    ++count;
  }
  if (count > 1) width += text.letter_spacing * static_cast<float>(count - 1);
  return {width, size};
}

void paint_spaced(ImDrawList* list, ImVec2 pos, const RichText& text, ImFont* font, float size,
                  ImU32 colour) {
  const float scale = size / font->FontSize;
  char buffer[5];
  for (const char *s = text.text.data(), *end = s + text.text.size(); s < end;) {
    const char* start = s;
    const unsigned int c = next_codepoint(s, end);
    // A UTF-8 character has at most four bytes, so it fits the buffer. AddText gets an explicit
    // end, so no terminator is written.
    const std::size_t n = static_cast<std::size_t>(std::min<std::ptrdiff_t>(s - start, 4));
    std::copy(start, start + n, buffer);
    list->AddText(font, size, pos, colour, buffer, buffer + n);
    pos.x += font->GetCharAdvance(static_cast<ImWchar>(c)) * scale + text.letter_spacing;
  }
}

// Lets the given font draw at `size` through the window's font scale.
class FontScope {
 public:
  // PushFont comes first, and the destructor undoes the steps in reverse. SetWindowFontScale acts
  // on the current window, so a scope has to end in the window in which it began.
  FontScope(ImFont* font, float size) {
    ImGui::PushFont(font);
    window_ = ImGui::GetCurrentWindow();
    old_scale_ = window_->FontWindowScale;
    if (std::fabs(font->FontSize - size) > 0.01f) ImGui::SetWindowFontScale(size / font->FontSize);
  }
  ~FontScope() {
    ImGui::SetWindowFontScale(old_scale_);
    ImGui::PopFont();
  }

 private:
  ImGuiWindow* window_;
  float old_scale_;
};

std::size_t card_serial() {
  // Distinct ids for the rim overlays of the cards of one window and frame.
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImGuiStorage* storage = window->DC.StateStorage;
  // The keys are hashed without the ID stack, so cards drawn under different PushID levels share
  // one counter. The first card of a new frame sets it back to 0.
  const ImGuiID frame_key = ImHashStr("##card-frame");
  const ImGuiID count_key = ImHashStr("##card-count");
  const int frame = ImGui::GetFrameCount();
  if (storage->GetInt(frame_key, -1) != frame) {
    storage->SetInt(frame_key, frame);
    storage->SetInt(count_key, 0);
  }
  const int serial = storage->GetInt(count_key, 0);
  storage->SetInt(count_key, serial + 1);
  return static_cast<std::size_t>(serial);
}

// Builds the line as a band of three vertices per point: transparent, full colour, transparent.
// Each segment joins two neighbouring points with two quads, and the transparent outer vertices
// give the soft edge.
void stroke_path(ImDrawList* list, const std::vector<ImVec2>& points, bool closed,
                 const RimGradient& gradient, float thickness, bool inside) {
  const int n = static_cast<int>(points.size());
  if (n < 2) return;
  // Orientation decides which normal points into the shape.
  float area = 0;
  // Sums up to twice the signed area. With y growing downwards, the square (0,0), (1,0), (1,1),
  // (0,1) gives +2; its top edge runs in direction (1,0), and the normal (0,1) points down, into
  // the shape.
  for (int i = 0; i < n; ++i) {
    const ImVec2 a = points[i], b = points[(i + 1) % n];
    area += a.x * b.y - b.x * a.y;
  }
  const float inward = area > 0 ? 1.0f : -1.0f;

  std::vector<ImVec2> normals(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    // The direction at a point is taken from its two neighbours. The ends of an open path use the
    // point itself in place of the missing neighbour.
    const int prev = closed ? (i + n - 1) % n : std::max(i - 1, 0);
    const int next = closed ? (i + 1) % n : std::min(i + 1, n - 1);
    ImVec2 d(points[next].x - points[prev].x, points[next].y - points[prev].y);
    const float len = std::sqrt(d.x * d.x + d.y * d.y);
    normals[i] = len > 0 ? ImVec2(-d.y / len * inward, d.x / len * inward) : ImVec2(0, 0);
  }
  const float half = thickness * 0.5f + 0.5f;  // core plus one point of anti-aliasing
  const float shift = inside ? thickness * 0.5f : 0.0f;
  const ImVec2 uv = list->_Data->TexUvWhitePixel;
  const int segments = closed ? n : n - 1;
  // Must match the writes below exactly: three vertices per point and 12 indices per segment.
  // Reserving may start a new vertex offset and reset the current index, so base is read only
  // afterwards.
  list->PrimReserve(segments * 12, n * 3);
  const auto base = static_cast<ImDrawIdx>(list->_VtxCurrentIdx);
  for (int i = 0; i < n; ++i) {
    const ImVec2 c(points[i].x + normals[i].x * shift, points[i].y + normals[i].y * shift);
    const ImU32 col = with_style_alpha(gradient(points[i]));
    // Same red, green and blue with zero alpha, so the edge fades out without turning dark.
    const ImU32 clear = col & ~IM_COL32_A_MASK;
    list->PrimWriteVtx(ImVec2(c.x - normals[i].x * half, c.y - normals[i].y * half), uv, clear);
    list->PrimWriteVtx(c, uv, col);
    list->PrimWriteVtx(ImVec2(c.x + normals[i].x * half, c.y + normals[i].y * half), uv, clear);
  }
  for (int i = 0; i < segments; ++i) {
    const auto a = static_cast<ImDrawIdx>(base + i * 3);
    // The modulo joins the last point to the first in a closed path; an open one has a segment
    // less and does not reach it.
    const auto b = static_cast<ImDrawIdx>(base + ((i + 1) % n) * 3);
    for (int k = 0; k < 2; ++k) {
      list->PrimWriteIdx(static_cast<ImDrawIdx>(a + k));
      list->PrimWriteIdx(static_cast<ImDrawIdx>(a + k + 1));
      list->PrimWriteIdx(static_cast<ImDrawIdx>(b + k + 1));
      list->PrimWriteIdx(static_cast<ImDrawIdx>(a + k));
      list->PrimWriteIdx(static_cast<ImDrawIdx>(b + k + 1));
      list->PrimWriteIdx(static_cast<ImDrawIdx>(b + k));
    }
  }
}

// Both end angles are included, so points must be at least 2. Angles run clockwise on screen, as y
// grows downwards; a last angle below the first reverses the direction.
std::vector<ImVec2> corner_arc(ImVec2 centre, float radius, float first_deg, float last_deg,
                               int points) {
  std::vector<ImVec2> out;
  out.reserve(static_cast<std::size_t>(points));
  for (int i = 0; i < points; ++i) {
    const float deg =
        first_deg + (last_deg - first_deg) * static_cast<float>(i) / static_cast<float>(points - 1);
    const float rad = deg * std::numbers::pi_v<float> / 180.0f;
    out.emplace_back(centre.x + radius * std::cos(rad), centre.y + radius * std::sin(rad));
  }
  return out;
}

// Corner points of a rounded rectangle: top-right, bottom-right, bottom-left,
// top-left, each with its own radius (0 gives the corner point alone).
std::vector<ImVec2> rounded_corners(const Rect& r, const float radii[4]) {
  const ImVec2 corners[4] = {{r.max.x, r.min.y}, r.max, {r.min.x, r.max.y}, r.min};
  const ImVec2 inward[4] = {{-1, 1}, {-1, -1}, {1, -1}, {1, 1}};
  std::vector<ImVec2> out;
  for (int k = 0; k < 4; ++k) {
    const float radius = radii[k];
    // Written as a negation so that NaN also takes the plain corner.
    if (!(radius > 0)) {
      out.push_back(corners[k]);
      continue;
    }
    const ImVec2 centre(corners[k].x + inward[k].x * radius, corners[k].y + inward[k].y * radius);
    for (int n = 0; n <= 8; ++n) {
      // Each corner sweeps 90 degrees in nine points: k = 0 goes from -90 to 0, k = 1 from 0 to
      // 90. Corner by corner this runs clockwise from the top edge.
      const float deg = (static_cast<float>(n) / 8.0f + static_cast<float>(k) - 1.0f) * 90.0f;
      const float rad = deg * std::numbers::pi_v<float> / 180.0f;
      out.emplace_back(centre.x + radius * std::cos(rad), centre.y + radius * std::sin(rad));
    }
  }
  return out;
}

// Half the shorter side, at most 12: a height of 20 gives 10, a height of 60 gives 12. Empty or
// inverted rectangles give 0.
float pill_radius(const Rect& rect) {
  const float r = std::min(std::min(rect.width(), rect.height()) / 2.0f, 12.0f);
  return r > 0 ? r : 0.0f;
}

}  // namespace

// --- Labels ---

ImVec2 measure(const RichText& text, float wrap_width) {
  ImFont* font = font_of(text);
  if (!font) return {0, 0};
  const float size = size_of(text, font);
  // Letter-spaced text stays on one line, so wrap_width has no effect on it.
  if (text.letter_spacing != 0.0f) return measure_spaced(text, font, size);
  const char* begin = text.text.data();
  return font->CalcTextSizeA(size, FLT_MAX, wrap_width > 0 ? wrap_width : 0.0f, begin,
                             begin + text.text.size());
}

void label(const RichText& text, float wrap_width) {
  ImFont* font = font_of(text);
  const float size = size_of(text, font);
  if (text.letter_spacing != 0.0f) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImVec2 extent = measure_spaced(text, font, size);
    const ImRect bb(pos, add(pos, extent));
    // Layout advances even when the text is scrolled out of view; ItemAdd then returns false and
    // only the painting is skipped.
    ImGui::ItemSize(bb);
    if (!ImGui::ItemAdd(bb, 0)) return;
    paint_text(ImGui::GetWindowDrawList(), pos, text);
    return;
  }
  FontScope scope(font, size);
  // Style alpha is not applied here, unlike in paint_text, because TextUnformatted applies it
  // itself.
  if (text.colour)
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(im_color(*text.colour)));
  const char* begin = text.text.data();
  // The wrap position is a window coordinate, not a width, hence the cursor is added.
  if (wrap_width > 0) ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap_width);
  ImGui::TextUnformatted(begin, begin + text.text.size());
  if (wrap_width > 0) ImGui::PopTextWrapPos();
  if (text.colour) ImGui::PopStyleColor();
}

void paint_text(ImDrawList* list, ImVec2 pos, const RichText& text) {
  if (text.text.empty()) return;
  ImFont* font = font_of(text);
  const float size = size_of(text, font);
  const ImU32 colour = colour_of(text);
  const char* begin = text.text.data();
  const char* end = begin + text.text.size();
  if (text.letter_spacing != 0.0f)
    paint_spaced(list, pos, text, font, size, colour);
  else
    list->AddText(font, size, pos, colour, begin, end);
  // Text put straight into a draw list is unknown to ImGui's text capture; this passes it on.
  if (ImGui::GetCurrentContext()->LogEnabled) ImGui::LogRenderedText(&pos, begin, end);
}

std::string elide(const RichText& text, float max_width) {
  if (measure(text).x <= max_width) return text.text;
  RichText probe = text;
  const std::string ellipsis = "…";
  // Cut whole code points off the end until the text and "…" fit.
  std::string kept = text.text;
  while (!kept.empty()) {
    // Continuation bytes have the form 10xxxxxx. For "aé", bytes 61 C3 A9, the cut starts at A9,
    // steps back to C3 and leaves "a".
    std::size_t cut = kept.size() - 1;
    while (cut > 0 && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80) --cut;
    kept.resize(cut);
    probe.text = kept + ellipsis;
    if (measure(probe).x <= max_width) return probe.text;
  }
  probe.text = ellipsis;
  return measure(probe).x <= max_width ? ellipsis : std::string();
}

// Moves the cursor without adding an item, so ImGui's item spacing is not added on top. Raising
// CursorMaxPos lets a gap at the end count towards the enclosing group.
void space(float points) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  window->DC.CursorPos.y += points;
  window->DC.CursorMaxPos.y = std::max(window->DC.CursorMaxPos.y, window->DC.CursorPos.y);
}

void hspace(float points) { ImGui::SameLine(0.0f, points); }

void separator(float width) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddLine(at, {at.x + width, at.y},
                                      ImGui::GetColorU32(ImGuiCol_Separator), 1.0f);
  ImGui::Dummy({width, 1.0f});
}

// --- Cards ---

float card_content_width(float card_width) {
  // Has a side effect besides the result: it also claims that width at the cursor, so call it
  // inside the card. The figure equals what draw_card gives its content, 358 for a card of 400,
  // and is never less than 50.
  const float width = std::max(card_width - 42.0f, 50.0f);
  set_content_width(width);
  return width;
}

void set_content_width(float width) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  window->DC.CursorMaxPos.x = std::max(window->DC.CursorMaxPos.x, window->DC.CursorPos.x + width);
}

void set_content_height(float height) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  window->DC.CursorMaxPos.y = std::max(window->DC.CursorMaxPos.y, window->DC.CursorPos.y + height);
}

// The height is known only after the content has run, yet the background belongs beneath it. The
// content therefore goes into draw channel 1, the background later into channel 0, and Merge puts
// channel 0 first. content is called once and before the function returns, so lambdas may capture
// locals by reference. The returned rectangle includes the margins.
Rect draw_card(float card_width, const std::function<void()>& content) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImDrawList* list = window->DrawList;
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const std::size_t serial = card_serial();
  const float content_width = std::max(card_width - 2 * CARD_MARGIN, 50.0f);
  const float card_right = start.x + content_width + 2 * CARD_MARGIN;

  // The serial is part of the ids of widgets in the content. A card added or left out earlier in
  // the window therefore shifts the ids of those after it, and state kept by id with them.
  ImGui::PushID(static_cast<int>(serial));
  ImGui::BeginGroup();
  // A splitter of its own allows cards within cards; the one built into the draw list cannot be
  // nested.
  ImDrawListSplitter splitter;
  splitter.Split(list, 2);
  splitter.SetCurrentChannel(list, 1);
  const int children_before = window->DC.ChildWindows.Size;
  ImGui::SetCursorScreenPos(add(start, ImVec2(CARD_MARGIN, CARD_MARGIN)));
  ImGui::BeginGroup();
  {
    // A group does not narrow what the toolkit calls available: full-width
    // bars, wrapped text and child areas would reach the window's edge.
    const float work_right = window->WorkRect.Max.x;
    const float region_right = window->ContentRegionRect.Max.x;
    window->WorkRect.Max.x = window->ContentRegionRect.Max.x = card_right - CARD_MARGIN;
    set_content_width(content_width);
    if (content) content();
    window->WorkRect.Max.x = work_right;
    window->ContentRegionRect.Max.x = region_right;
  }
  ImGui::EndGroup();
  const ImVec2 inner_max = ImGui::GetItemRectMax();
  // Content wider than it was given does not widen the card.
  window->DC.CursorMaxPos.x = card_right;
  const bool has_children = window->DC.ChildWindows.Size > children_before;
  const Rect card{start, ImVec2(card_right, inner_max.y + CARD_MARGIN)};

  // The slot under the content: shadow, glass, then the frame's own fill.
  splitter.SetCurrentChannel(list, 0);
  const Rect screen = screen_rect();
  // Skips shadow, glass and rim for cards out of view; the size test also prevents dividing by
  // zero in the texture coordinates.
  const bool visible =
      ImGui::IsRectVisible(card.min, card.max) && screen.width() > 0 && screen.height() > 0;
  if (visible) {
    paint_shadow(list, {add(card.min, ImVec2(-6, 7)), add(card.max, ImVec2(-6, 7))}, CARD_ROUNDING,
                 SHADOW, 12.0f);
    // An empty texture leaves out the glass; shadow, fill and rim are still drawn.
    if (Texture glass = backdrop_texture(screen, true)) {
      // Takes the part of the backdrop lying behind the card: on a screen area 1000 wide, a card
      // from 250 to 750 samples 0.25 to 0.75.
      const ImVec2 uv0((card.min.x - screen.min.x) / screen.width(),
                       (card.min.y - screen.min.y) / screen.height());
      const ImVec2 uv1((card.max.x - screen.min.x) / screen.width(),
                       (card.max.y - screen.min.y) / screen.height());
      list->AddImageRounded(glass.id(), card.min, card.max, uv0, uv1,
                            with_style_alpha(im_color(premultiplied(244, 244, 244, 244))),
                            CARD_ROUNDING, ImDrawFlags_RoundCornersAll);
    }
  }
  list->AddRectFilled(card.min, card.max, with_style_alpha(im_color(premultiplied(7, 9, 12, 15))),
                      CARD_ROUNDING);
  splitter.Merge(list);

  // Adds the lower margin as an item, so the outer group ends exactly at the card's bottom edge
  // and following items start below it.
  ImGui::SetCursorScreenPos(ImVec2(start.x, inner_max.y));
  ImGui::Dummy(ImVec2(card.max.x - start.x, CARD_MARGIN));
  if (visible) {
    if (has_children) {
      // Children paint after their parent: the rim needs a later sibling.
      ImGui::SetCursorScreenPos(card.min);
      // NoInputs lets the mouse through to the widgets beneath, although this child covers the
      // whole card.
      ImGui::BeginChild(ImGui::GetID("##rim"), ImVec2(card.width(), card.height()), false,
                        ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoBackground |
                            ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoSavedSettings |
                            ImGuiWindowFlags_NoNav);
      paint_outline(ImGui::GetWindowDrawList(), pill_shape(card), 1.0f, true);
      ImGui::EndChild();
    } else {
      paint_outline(list, pill_shape(card), 1.0f, true);
    }
  }
  ImGui::EndGroup();
  ImGui::PopID();
  return card;
}

// --- Rims ---

ImU32 RimGradient::operator()(ImVec2 p) const {
  // Height and rightward position are averaged into t: 0 at the bottom left, 1 at the top right.
  // With a base alpha of 19 the alpha runs from 19 over 92 in the middle to 165. A side of zero
  // length contributes 0.
  const float h = rect.max.y - rect.min.y;
  const float w = rect.max.x - rect.min.x;
  const float up = h != 0 ? (rect.max.y - p.y) / h : 0.0f;
  const float right = w != 0 ? (p.x - rect.min.x) / w : 0.0f;
  float t = (up + right) / 2.0f;
  t = std::isnan(t) ? 0.0f : std::clamp(t, 0.0f, 1.0f);
  const std::uint8_t alpha =
      saturate_u8(std::clamp(base_alpha + (165.0f - base_alpha) * t, 0.0f, 255.0f));
  return IM_COL32(palette::rim_blue.r, palette::rim_blue.g, palette::rim_blue.b, alpha);
}

RimGradient rim_gradient(const Rect& rect, float base_alpha) { return {rect, base_alpha}; }

Outline pill_shape(const Rect& rect) {
  const float r = pill_radius(rect);
  const float radii[4] = {r, r, r, r};
  return {rounded_corners(rect, radii), true, rim_gradient(rect, 19)};
}

void paint_outline(ImDrawList* list, const Outline& outline, float thickness, bool inside) {
  stroke_path(list, outline.points, outline.closed, outline.gradient, thickness, inside);
}

void paint_shadow(ImDrawList* list, const Rect& rect, float rounding, Color colour, float blur,
                  ImDrawFlags corners) {
  // Stacked translucent layers from blur/2 inside to blur/2 outside approximate
  // the soft edge; their alphas compound to the colour's alpha in the middle.
  const int layers = std::max(4, static_cast<int>(blur / 2.0f));
  const float alpha = static_cast<float>(colour.a) / 255.0f;
  // Inverse of stacking: n layers of this alpha cover 1 - (1 - a)^n. For alpha 108 and blur 12
  // there are six layers of about 0.088, which together give 108 / 255, about 0.42. Of the colour,
  // only the alpha is used.
  const float per_layer = 1.0f - std::pow(1.0f - alpha, 1.0f / static_cast<float>(layers));
  const ImU32 c = with_style_alpha(IM_COL32(0, 0, 0, saturate_u8(per_layer * 255.0f + 0.5f)));
  for (int i = 0; i < layers; ++i) {
    // With blur 12 and six layers the growth runs from -5 to 5 in steps of 2.
    const float grow = blur * ((static_cast<float>(i) + 0.5f) / static_cast<float>(layers) - 0.5f);
    list->AddRectFilled(ImVec2(rect.min.x - grow, rect.min.y - grow),
                        ImVec2(rect.max.x + grow, rect.max.y + grow), c,
                        std::max(rounding + grow, 0.0f), corners);
  }
}

// --- Sidebar entries ---

void entry_panel(const Rect& entry, bool emphasised, float right_edge) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec4 clip = list->_ClipRectStack.back();
  // The clip ends one point past right_edge, which cuts off the shadow on that side; intersecting
  // with the previous clip keeps scrolled entries inside their area.
  list->PushClipRect(ImVec2(clip.x, clip.y), ImVec2(std::min(right_edge + 1, clip.z), clip.w),
                     true);
  const float left = entry.min.x, top = entry.min.y, bottom = entry.max.y;
  paint_shadow(list, {{left - 6, top + 7}, {right_edge - 6, bottom + 7}}, 12, SHADOW, 12);
  const Color fill = emphasised ? premultiplied(25, 35, 49, 109) : premultiplied(14, 19, 29, 77);
  list->AddRectFilled(ImVec2(left, top), ImVec2(right_edge, bottom),
                      with_style_alpha(im_color(fill)), 12, ImDrawFlags_RoundCornersLeft);

  const Rect panel{{left, top}, {right_edge, bottom}};
  const float r = std::min(pill_radius(panel), 12.0f);
  // Order as in rounded_corners: the two right corners are square and yield one point each, which
  // is why rotating by one is enough below.
  const float radii[4] = {0, 0, r, r};
  std::vector<ImVec2> corners = rounded_corners(panel, radii);
  // Start at the bottom-right point so the open path leaves the right side out.
  std::rotate(corners.begin(), corners.begin() + 1, corners.end());
  stroke_path(list, corners, false, rim_gradient(panel, 19), 1.0f, false);
  list->PopClipRect();
}

// Traces the entry from top to bottom with its right side open: from (R, top - 16) along an
// outward curve to (R - 16, top), around the two left corners, and out again to (R, bottom + 16).
// The 52 reserved points are four arcs of 13.
std::vector<ImVec2> selected_entry_outline(const Rect& entry, float R) {
  const float left = entry.min.x, top = entry.min.y, bottom = entry.max.y;
  std::vector<ImVec2> points;
  points.reserve(52);
  for (auto&& arc : {corner_arc({R - 16, top - 16}, 16, 0, 90, 13),
                     corner_arc({left + 12, top + 12}, 12, -90, -180, 13),
                     corner_arc({left + 12, bottom - 12}, 12, 180, 90, 13),
                     corner_arc({R - 16, bottom + 16}, 16, -90, 0, 13)})
    points.insert(points.end(), arc.begin(), arc.end());
  return points;
}

void selected_entry_tab(const Rect& entry, float R) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec4 clip = list->_ClipRectStack.back();
  const float left = entry.min.x, top = entry.min.y, bottom = entry.max.y;

  list->PushClipRect(ImVec2(clip.x, clip.y), ImVec2(std::min(R, clip.z), clip.w), true);
  paint_shadow(list, {{left - 8, top + 21}, {R - 8, bottom + 21}}, 12, premultiplied(0, 0, 0, 153),
               28);
  list->PopClipRect();

  const std::vector<ImVec2> outline = selected_entry_outline(entry, R);
  const Rect screen = screen_rect();
  list->PushClipRect(ImVec2(clip.x, clip.y), ImVec2(std::min(R + 1, clip.z), clip.w), true);
  if (Texture wall =
          screen.width() > 0 && screen.height() > 0 ? backdrop_texture(screen, false) : Texture()) {
    auto uv = [&](ImVec2 p) {
      return ImVec2((p.x - screen.min.x) / screen.width(), (p.y - screen.min.y) / screen.height());
    };
    const int n = static_cast<int>(outline.size());
    // Bound before reserving, so the new triangles land in a draw command with this texture; it is
    // popped before the rim, which needs the white pixel of the font atlas.
    list->PushTextureID(wall.id());
    list->PrimReserve((n - 1) * 6, n * 2);
    const auto base = static_cast<ImDrawIdx>(list->_VtxCurrentIdx);
    const ImU32 white = with_style_alpha(IM_COL32_WHITE);
    for (const ImVec2& p : outline) {
      // Pairs each outline point with one at the same height on the right edge, forming a strip of
      // n - 1 quads. The outline's y never decreases, so the quads do not overlap.
      const ImVec2 edge(R + 1, p.y);
      list->PrimWriteVtx(p, uv(p), white);
      list->PrimWriteVtx(edge, uv(edge), white);
    }
    for (int i = 0; i + 1 < n; ++i) {
      const auto b = static_cast<ImDrawIdx>(base + 2 * i);
      list->PrimWriteIdx(b);
      list->PrimWriteIdx(static_cast<ImDrawIdx>(b + 1));
      list->PrimWriteIdx(static_cast<ImDrawIdx>(b + 2));
      list->PrimWriteIdx(static_cast<ImDrawIdx>(b + 1));
      list->PrimWriteIdx(static_cast<ImDrawIdx>(b + 3));
      list->PrimWriteIdx(static_cast<ImDrawIdx>(b + 2));
    }
    list->PopTextureID();
  }
  list->PopClipRect();
  stroke_path(list, outline, false, rim_gradient({{left, top}, {R, bottom}}, 80), 1.0f, false);
}

// --- Small widgets ---

void section_caption(std::string_view text) {
  label(styled_text(std::string(text)).size(10).strong().color(palette::grey_blue).spacing(1.6f));
}

void status_badge(std::string_view text, Color colour) {
  const RichText rich = styled_text(std::string(text)).size(11).color(colour);
  ImFont* font = font_of(rich);
  const char* begin = rich.text.data();
  const ImVec2 extent = font->CalcTextSizeA(11, FLT_MAX, 0, begin, begin + rich.text.size());
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImRect bb(pos, add(pos, ImVec2(extent.x + 18, extent.y + 10)));
  ImGui::ItemSize(bb);
  if (!ImGui::ItemAdd(bb, 0)) return;
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(bb.Min, bb.Max, with_style_alpha(im_color(scaled(colour, 0.12f))), 6);
  list->AddRect(bb.Min, bb.Max, with_style_alpha(im_color(scaled(colour, 0.3f))), 6, 0, 1.0f);
  paint_text(list, add(bb.Min, ImVec2(9, 5)), rich);
}

namespace {

bool painted_button(const char* id, const RichText& text, ImVec2 min_size, Color fill, Color stroke,
                    float rounding, bool enabled) {
  const ImVec2 extent = measure(text);
  const ImVec2 padding = ImGui::GetStyle().FramePadding;
  // The widest and tallest demand wins: text plus padding, the caller's minimum, or the theme's 40
  // by 30.
  const ImVec2 size(std::max({extent.x + padding.x * 2, min_size.x, theme::min_widget_width}),
                    std::max({extent.y + padding.y * 2, min_size.y, theme::min_widget_height}));
  ImGui::PushID(id);
  begin_disabled(!enabled);
  const bool clicked = ImGui::InvisibleButton("##button", size);
  // The state is read right after the button, while it is still ImGui's last item. Painting into
  // the list adds none, so this still holds for focus_ring below.
  const WidgetState state =
      enabled ? widget_state(ImGui::IsItemHovered(), ImGui::IsItemActive()) : WidgetState::Inactive;
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  ImDrawList* list = ImGui::GetWindowDrawList();
  // A button in the theme's own colours follows its state in fill and
  // stroke; one with colours of its own keeps them, pressed aside.
  const bool plain = WidgetLook{fill, stroke} == widget_look(WidgetState::Inactive);
  WidgetLook look{fill, stroke};
  if (plain)
    look = widget_look(state);
  else if (state == WidgetState::Active)
    look.fill = widget_look(state).fill;
  list->AddRectFilled(a, b, with_style_alpha(im_color(look.fill)), rounding);
  // The toolkit strokes a rectangle half a point inside it, on whole pixels.
  list->AddRect(a, b, with_style_alpha(im_color(look.stroke)), rounding, 0, 1.0f);
  paint_text(list, ImVec2(a.x + (size.x - extent.x) / 2, a.y + (size.y - extent.y) / 2), text);
  focus_ring(rounding);
  end_disabled();
  ImGui::PopID();
  return clicked && enabled;
}

}  // namespace

bool action_button(const char* id, std::string_view text, bool primary, bool enabled) {
  RichText rich = styled_text(std::string(text))
                      .size(14)
                      .strong()
                      .color(primary ? palette::teal : palette::light);
  // The primary button wears the pressed look, the other the plain one.
  const WidgetLook look = widget_look(primary ? WidgetState::Active : WidgetState::Inactive);
  return painted_button(id, rich, ImVec2(112, 38), look.fill, look.stroke, 8, enabled);
}

bool text_button(const char* id, std::string_view text, ImVec2 min_size) {
  const WidgetLook plain = widget_look(WidgetState::Inactive);
  return painted_button(id, styled_text(std::string(text)), min_size, plain.fill, plain.stroke, 7,
                        true);
}

void spinner(float radius, Color colour) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImRect bb(pos, add(pos, ImVec2(radius * 2, radius * 2)));
  ImGui::ItemSize(bb);
  if (!ImGui::ItemAdd(bb, 0)) return;
  const float t = static_cast<float>(ImGui::GetTime());
  // Six radians per second, about one turn in 1.05 s; the arc covers three quarters of the circle.
  const float start = t * 6.0f;
  const ImVec2 centre = add(pos, ImVec2(radius, radius));
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->PathArcTo(centre, radius - 1.5f, start, start + std::numbers::pi_v<float> * 1.5f, 24);
  list->PathStroke(with_style_alpha(im_color(colour)), 0, 2.5f);
  // Without a new frame the arc would stand still. A spinner out of view has returned earlier and
  // requests none.
  if (UiResources* resources = current_ui_resources())
    resources->repaint.request_after(std::chrono::milliseconds(16));  // keep it turning
}

// --- The theme where the toolkit has no colour of its own ---

void frame_stroke(ImDrawList* list, const Rect& frame, WidgetState state) {
  // The toolkit already strokes the inactive look; the others go over it.
  if (state == WidgetState::Inactive) return;
  list->AddRect(frame.min, frame.max, with_style_alpha(im_color(widget_look(state).stroke)),
                theme::widget_rounding, 0, 1.0f);
}

// Reads ImGui's last item, so call it directly after the widget.
void item_frame_stroke() {
  frame_stroke(ImGui::GetWindowDrawList(), {ImGui::GetItemRectMin(), ImGui::GetItemRectMax()},
               widget_state(ImGui::IsItemHovered(), ImGui::IsItemActive()));
}

SunkenFill::SunkenFill() {
  // A text field stays sunken while hovered or edited; its stroke shows the state.
  const ImVec4 fill = im_color4(theme::sunken_fill);
  ImGui::PushStyleColor(ImGuiCol_FrameBg, fill);
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, fill);
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, fill);
}

SunkenFill::~SunkenFill() { ImGui::PopStyleColor(3); }

bool text_field(const char* id, const char* hint, std::string& text, ImGuiInputTextFlags flags) {
  auto sunken = sunken_fill();
  const bool changed =
      hint ? ImGui::InputTextWithHint(id, hint, &text, flags) : ImGui::InputText(id, &text, flags);
  item_frame_stroke();
  return changed;
}

bool check_box(const char* label, bool& value) {
  // Checkbox's item rectangle includes the label; the position taken beforehand lets the stroke
  // enclose the box alone.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const bool changed = ImGui::Checkbox(label, &value);
  const float square = ImGui::GetFrameHeight();
  frame_stroke(ImGui::GetWindowDrawList(), {at, add(at, ImVec2(square, square))},
               widget_state(ImGui::IsItemHovered(), ImGui::IsItemActive()));
  return changed;
}

bool slider(const char* id, std::int64_t& value, std::int64_t minimum, std::int64_t maximum,
            float width) {
  // The toolkit's slider, drawn here so its rail can be filled up to the
  // handle: the grab's place is known only inside the behaviour.
  ImGuiContext& g = *GImGui;
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return false;
  const ImGuiID item = window->GetID(id);
  const float height = std::max(ImGui::GetFrameHeight(), theme::min_widget_height);
  const ImRect bb(window->DC.CursorPos, add(window->DC.CursorPos, ImVec2(width, height)));
  ImGui::ItemSize(bb, g.Style.FramePadding.y);
  if (!ImGui::ItemAdd(bb, item, &bb)) return false;
  const bool hovered = ImGui::ItemHoverable(bb, item);
  // SliderBehavior reacts only for the active item, and it is made active here by a click or by
  // keyboard or gamepad navigation.
  if ((hovered && g.IO.MouseClicked[0]) || g.NavActivateId == item ||
      g.NavActivateInputId == item) {
    ImGui::SetActiveID(item, window);
    ImGui::SetFocusID(item, window);
    ImGui::FocusWindow(window);
    // Keeps the left and right keys for the slider; navigation would otherwise move the focus to
    // another widget.
    g.ActiveIdUsingNavDirMask |= (1 << ImGuiDir_Left) | (1 << ImGuiDir_Right);
  }
  const WidgetState state = widget_state(hovered, g.ActiveId == item);
  ImDrawList* list = window->DrawList;
  ImGui::RenderNavHighlight(bb, item);
  list->AddRectFilled(bb.Min, bb.Max, with_style_alpha(im_color(widget_look(state).fill)),
                      theme::widget_rounding);
  ImRect grab;
  // Changes value in place and reports the handle's rectangle in grab. The data type has to match
  // the 64-bit pointers, as they are passed untyped.
  const bool changed = ImGui::SliderBehavior(bb, item, ImGuiDataType_S64, &value, &minimum,
                                             &maximum, "%lld", ImGuiSliderFlags_AlwaysClamp, &grab);
  if (changed) ImGui::MarkItemEdited(item);
  if (grab.Max.x > grab.Min.x) {
    const float centre = (grab.Min.x + grab.Max.x) * 0.5f;
    list->AddRectFilled(ImVec2(bb.Min.x + 2.0f, grab.Min.y), ImVec2(centre, grab.Max.y),
                        with_style_alpha(im_color(theme::selection_fill)), g.Style.GrabRounding,
                        ImDrawFlags_RoundCornersLeft);
    list->AddRectFilled(grab.Min, grab.Max, with_style_alpha(im_color(palette::teal)),
                        g.Style.GrabRounding);
  }
  list->AddRect(bb.Min, bb.Max, with_style_alpha(im_color(widget_look(state).stroke)),
                theme::widget_rounding, 0, 1.0f);
  return changed;
}

namespace {

// Paints under everything already in `list`: the toolkit draws a window's
// background in its Begin and offers no slot below it. The new geometry is
// appended as usual and its commands moved to the front.
void paint_under(ImDrawList* list, const std::function<void(ImDrawList*)>& paint) {
  const unsigned first = static_cast<unsigned>(list->IdxBuffer.Size);
  // A shadow reaches beyond the window, so the window's own clip must not apply. The font texture
  // holds the white pixel that filled shapes sample.
  list->PushClipRectFullScreen();
  list->PushTextureID(ImGui::GetIO().Fonts->TexID);
  paint(list);
  list->PopTextureID();
  list->PopClipRect();

  ImVector<ImDrawCmd> under, over;
  for (const ImDrawCmd& cmd : list->CmdBuffer) {
    const unsigned end = cmd.IdxOffset + cmd.ElemCount;
    // Callbacks and older commands keep their order on top; empty commands are dropped.
    if (cmd.UserCallback || end <= first) {
      if (cmd.UserCallback || cmd.ElemCount) over.push_back(cmd);
      continue;
    }
    // ImGui extends a command while clip and texture stay the same. With first = 600, a command at
    // offset 500 with 150 indices splits into 100 old and 50 new ones.
    if (cmd.IdxOffset < first) {  // merged with what was there: split it
      ImDrawCmd head = cmd;
      head.ElemCount = first - cmd.IdxOffset;
      over.push_back(head);
    }
    ImDrawCmd tail = cmd;
    tail.IdxOffset = std::max(cmd.IdxOffset, first);
    tail.ElemCount = end - tail.IdxOffset;
    under.push_back(tail);
  }
  // The last command stays the one later drawing extends.
  ImDrawCmd current;
  current.ClipRect = list->_CmdHeader.ClipRect;
  current.TextureId = list->_CmdHeader.TextureId;
  current.VtxOffset = list->_CmdHeader.VtxOffset;
  current.IdxOffset = static_cast<unsigned>(list->IdxBuffer.Size);
  for (const ImDrawCmd& cmd : over) under.push_back(cmd);
  under.push_back(current);
  list->CmdBuffer.swap(under);
}

}  // namespace

void paint_window_shadows() {
  // Child windows are skipped and get no shadow. Windows without background are left out too,
  // except pop-ups and tooltips. Each call adds one more shadow to the same windows, so call it
  // once a frame.
  for (ImGuiWindow* window : GImGui->Windows) {
    if (!window->Active || window->Hidden || (window->Flags & ImGuiWindowFlags_ChildWindow))
      continue;
    const bool floating = window->Flags & (ImGuiWindowFlags_Popup | ImGuiWindowFlags_Tooltip);
    if (!floating && (window->Flags & ImGuiWindowFlags_NoBackground)) continue;
    const ImVec2 offset(theme::shadow_dx, theme::shadow_dy);
    const Rect shadow{add(window->Pos, offset), add(add(window->Pos, window->Size), offset)};
    paint_under(window->DrawList, [&](ImDrawList* list) {
      paint_shadow(list, shadow, window->WindowRounding, theme::shadow, theme::shadow_blur);
    });
  }
}

bool hyperlink(const char* id, std::string_view text, Color colour) {
  const RichText rich = styled_text(std::string(text)).color(colour);
  const ImVec2 extent = measure(rich);
  ImGui::PushID(id);
  // InvisibleButton does not accept a zero size, which an empty text would give.
  const bool clicked =
      ImGui::InvisibleButton("##link", ImVec2(std::max(extent.x, 1.0f), std::max(extent.y, 1.0f)));
  const bool hovered = ImGui::IsItemHovered();
  const ImVec2 a = ImGui::GetItemRectMin();
  ImDrawList* list = ImGui::GetWindowDrawList();
  paint_text(list, a, rich);
  if (hovered) {
    if (pointer_hovers()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    list->AddLine(ImVec2(a.x, a.y + extent.y), ImVec2(a.x + extent.x, a.y + extent.y),
                  with_style_alpha(im_color(colour)), 1.0f);
  }
  focus_ring(3.0f);
  ImGui::PopID();
  return clicked;
}

// Returns BeginCombo's result, so the caller has to call EndCombo when it is true, and only then.
// The preview is left empty and painted afterwards, clipped short of the arrow.
bool text_combo(const char* id, std::string_view preview, float width) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImDrawList* list = ImGui::GetWindowDrawList();  // the owner's, even once the list opens
  ImGui::SetNextItemWidth(width);
  const bool open = ImGui::BeginCombo(id, "");
  // Once open, the last item is the list's window, and an open box keeps
  // the toolkit's look.
  if (!open) item_frame_stroke();
  const ImVec2 padding = ImGui::GetStyle().FramePadding;
  const float height = ImGui::GetFrameHeight();
  list->PushClipRect(ImVec2(at.x + padding.x, at.y),
                     ImVec2(at.x + width - height - padding.x, at.y + height), true);
  paint_text(list, ImVec2(at.x + padding.x, at.y + padding.y), styled_text(std::string(preview)));
  list->PopClipRect();
  return open;
}

bool combo_entry(std::size_t index, std::string_view text, bool selected) {
  // The index makes the id, so entries with equal text stay distinct.
  ImGui::PushID(static_cast<int>(index));
  const bool clicked = ImGui::Selectable("##entry", selected, 0, {0, ImGui::GetTextLineHeight()});
  ImDrawList* list = ImGui::GetWindowDrawList();
  RichText rich = styled_text(std::string(text));
  if (selected) {
    // The selection's stroke: its outline and its text.
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    list->AddRect(a, b, with_style_alpha(im_color(theme::selection_stroke)), 0, 0, 1.0f);
    rich.color(theme::selection_stroke);
  }
  paint_text(list, ImGui::GetItemRectMin(), rich);
  if (selected) ImGui::SetItemDefaultFocus();
  ImGui::PopID();
  return clicked;
}

bool disclosure(const char* id, std::string_view title, float width) {
  // The open state lives in the window's storage under this id, is closed at first, and is lost to
  // the widget if its id path changes, for instance inside a card whose serial shifts.
  ImGuiID state_id = ImGui::GetID(id);
  ImGuiStorage* storage = ImGui::GetStateStorage();
  bool open = storage->GetBool(state_id, false);
  if (ImGui::InvisibleButton(id, {width, 30.0f})) {
    open = !open;
    storage->SetBool(state_id, open);
  }
  Rect r{ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
  auto* list = ImGui::GetWindowDrawList();
  const WidgetLook look = widget_look(widget_state(ImGui::IsItemHovered(), ImGui::IsItemActive()));
  list->AddRectFilled(r.min, r.max, im_color(look.fill), 7.0f);
  list->AddRect(r.min, r.max, im_color(look.stroke), 7.0f, 0, 1.0f);
  auto text = styled_text(std::string(title)).size(14);
  float text_height = measure(text).y;
  ImGui::RenderArrow(list, {r.min.x + 10.0f, r.min.y + (r.height() - ImGui::GetFontSize()) * 0.5f},
                     im_color(palette::grey_blue), open ? ImGuiDir_Down : ImGuiDir_Right, 0.8f);
  paint_text(list, {r.min.x + 30.0f, r.min.y + (r.height() - text_height) * 0.5f}, text);
  focus_ring(7.0f);
  return open;
}

}  // namespace vexa
