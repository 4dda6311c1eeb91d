/*
 * Works out the parts of the window from one outer rectangle and draws them, turning pointer input
 * into requests for the caller. The pure functions hold the geometry and the drawing functions ask
 * them anew on each call, so nothing is kept here between frames. The order of calls matters,
 * since later items and strokes land on top of earlier ones: the background has to come first and
 * the outline last. Requests are set when something happens and are not cleared here.
 */
#include "ui/frame.h"

#include <algorithm>
#include <cmath>

#include "ui/keyboard.h"
#include "ui/widgets.h"

namespace vexa {
namespace {

// `frame_rects` writes 250 and 246 out in full, so a new width here needs those two changed by the
// same amount to keep the gap of 28 between sidebar and main area.
constexpr float kSidebarWidth = 222;
constexpr float kEdge = 5;     // resize border thickness
constexpr float kCorner = 16;  // resize corner zone
constexpr float kCardHeight = 224;

const Color kSidebarStrip = rgb(16, 20, 28);
const Color kOutline = premultiplied(35, 35, 35, 35);
const Color kScrim = premultiplied(5, 9, 17, 139);
const Color kProceedFill = premultiplied(12, 47, 46, 118);

}  // namespace

// A window of 1000 by 700 at the origin gets a main area of (250, 62) to (972, 678), a title strip
// of (246, 0) to (950, 38) and a scrim of (222, 38) to (1000, 700). The scrim starts below the
// title strip, so the strip and the close button stay uncovered while the confirmation is up.
// Nothing is clamped: a very small `r` gives rectangles of negative size.
FrameRects frame_rects(const ImRect& r) {
  const float l = r.Min.x, t = r.Min.y, rt = r.Max.x, b = r.Max.y;
  return {
      .sidebar_strip = {l, t, l + kSidebarWidth, b},
      .sidebar_content = {l + 16, t + 16, l + kSidebarWidth, b - 24},
      .main_area = {l + 250, t + 62, rt - 28, b - 22},
      .title_strip = {l + 246, t, rt - 50, t + 38},
      .close_button = {rt - 42, t + 8, rt - 12, t + 38},
      .scrim = {l + kSidebarWidth, t + 38, rt, b},
  };
}

// Background, scrim and outline take their radius from here so that their corners coincide.
float corner_radius(bool maximized) { return maximized ? 0.0f : 18.0f; }

std::optional<ResizeZone> resize_zone(const ImRect& r, std::optional<ImVec2> pointer,
                                      bool maximized) {
  if (maximized || !pointer) return std::nullopt;
  const float x = pointer->x, y = pointer->y;
  if (x < r.Min.x || x > r.Max.x || y < r.Min.y || y > r.Max.y) return std::nullopt;
  // Only the 5-point border counts, and the 16-point zones merely stretch the corners along it.
  // With `r` from (0, 0) to (1000, 700), (12, 3) resizes north-west, while (12, 12) lies inside
  // the border and gives nothing.
  if (!(x < r.Min.x + kEdge || x > r.Max.x - kEdge || y < r.Min.y + kEdge || y > r.Max.y - kEdge))
    return std::nullopt;
  const bool top = y<r.Min.y + kCorner, bottom = y> r.Max.y - kCorner;
  using D = ResizeDirection;
  if (x < r.Min.x + kCorner) {
    if (top) return ResizeZone{D::NorthWest, ImGuiMouseCursor_ResizeNWSE};
    if (bottom) return ResizeZone{D::SouthWest, ImGuiMouseCursor_ResizeNESW};
    return ResizeZone{D::West, ImGuiMouseCursor_ResizeEW};
  }
  if (x > r.Max.x - kCorner) {
    if (top) return ResizeZone{D::NorthEast, ImGuiMouseCursor_ResizeNESW};
    if (bottom) return ResizeZone{D::SouthEast, ImGuiMouseCursor_ResizeNWSE};
    return ResizeZone{D::East, ImGuiMouseCursor_ResizeEW};
  }
  // Outside both side zones the pointer must be on the top or bottom edge, so not top means
  // bottom.
  return ResizeZone{top ? D::North : D::South, ImGuiMouseCursor_ResizeNS};
}

CloseButtonColors close_button_colors(bool hovered_or_focused, bool held) {
  const Color held_fill = {96, 27, 27, 102};
  if (hovered_or_focused)
    return {held ? held_fill : Color{60, 17, 17, 64}, {108, 31, 31, 115}, rgb(255, 107, 107)};
  return {held ? held_fill : Color{5, 5, 5, 5}, {13, 13, 13, 13}, rgb(139, 153, 173)};
}

// A scrim of (222, 38) to (1000, 700) gives a card from (351, 257) to (871, 481) with content 478
// wide. On a narrow scrim the card leaves 24 points free on each side, and the content stays at
// least 50 wide even where that exceeds the card.
ConfirmationCard confirmation_card(const ImRect& scrim) {
  const float width = std::min(scrim.GetWidth() - 48, 520.0f);
  const ImVec2 centre = scrim.GetCenter();
  const float left = centre.x - width / 2, top = centre.y - kCardHeight / 2;
  return {{left, top, left + width, top + kCardHeight}, std::max(width - 42, 50.0f)};
}

void draw_window_background(const ImRect& r, bool maximized, ImTextureID sharp_room) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float radius = corner_radius(maximized);
  if (sharp_room) {
    // The picture is laid out over the whole window and only clipped at the sidebar, so its scale
    // and its rounded right corners match the window.
    dl->PushClipRect(ImVec2(r.Min.x + kSidebarWidth, r.Min.y), r.Max, true);
    dl->AddImageRounded(sharp_room, r.Min, r.Max, ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE,
                        radius);
    dl->PopClipRect();
  }
  const ImRect strip = frame_rects(r).sidebar_strip;
  dl->AddRectFilled(strip.Min, strip.Max, im_color(kSidebarStrip), radius,
                    ImDrawFlags_RoundCornersLeft);
}

bool draw_developer_confirmation(const ImRect& r, bool maximized, const CardPainter& card) {
  const ImRect scrim = frame_rects(r).scrim;
  // An area of the frame's own window, laid over the main area after it: it
  // paints and takes the pointer above it, and joins the window's Tab order,
  // so Tab goes on from "Proceed" to the close button and the sidebar (the
  // page under it is disabled).
  ImGui::SetCursorScreenPos(scrim.Min);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings |
                                 ImGuiWindowFlags_NoBackground |
                                 ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NavFlattened;
  bool proceed = false;
  if (ImGui::BeginChild("##developer-mode", scrim.GetSize(), false, flags)) {
    ImGui::GetWindowDrawList()->AddRectFilled(scrim.Min, scrim.Max, im_color(kScrim),
                                              corner_radius(maximized),
                                              ImDrawFlags_RoundCornersBottomRight);
    // Claims the scrim so nothing below reacts to its clicks.
    ImGui::SetCursorScreenPos(scrim.Min);
    // Keeps the scrim out of the Tab order, which would otherwise stop on an item with nothing to
    // show.
    ImGui::PushItemFlag(NOT_FOCUSABLE, true);
    ImGui::InvisibleButton("##scrim", scrim.GetSize());
    ImGui::PopItemFlag();
    // Without this the scrim, submitted first, would keep the hover, and "Proceed" on top of it
    // could not be clicked.
    ImGui::SetItemAllowOverlap();

    const ConfirmationCard geometry = confirmation_card(scrim);
    ImGui::SetCursorScreenPos(geometry.card.Min);
    // Refers to locals of this call, so a painter has to run it before returning and may not keep
    // it. If it is never run, `proceed` stays false.
    auto content = [&] {
      set_content_width(geometry.content_width);
      // The card's height is fixed; its content would make it shorter.
      set_content_height(geometry.card.GetHeight() - 42);
      label(styled_text("Developer mode").size(25).strong().color(palette::amber));
      space(14);
      label(styled_text(
                "Developer mode lets you do things you might regret. Proceede on your own risk")
                .size(18)
                .color(palette::light),
            geometry.content_width);
      space(20);
      // A fill of its own, kept in every state; the stroke shows the state.
      ImGui::PushStyleColor(ImGuiCol_Text, im_color(palette::teal));
      ImGui::PushStyleColor(ImGuiCol_Button, im_color(kProceedFill));
      ImGui::PushStyleColor(ImGuiCol_ButtonHovered, im_color(kProceedFill));
      ImGui::PushStyleColor(ImGuiCol_ButtonActive, im_color(kProceedFill));
      proceed = ImGui::Button("Proceed", ImVec2(140, 40));
      default_focus();
      if (proceed) return_focus();
      item_frame_stroke();
      ImGui::PopStyleColor(4);
    };
    if (card) {
      card(geometry.card.GetWidth(), content);
    } else {
      ImGui::BeginGroup();
      content();
      ImGui::EndGroup();
    }
  }
  ImGui::EndChild();
  ImGui::PopStyleVar(2);
  return proceed;
}

void draw_title_strip(const ImRect& r, bool maximized, WindowIo& io) {
  const ImRect strip = frame_rects(r).title_strip;
  // A window 296 points wide or less leaves no strip, and ImGui does not accept a button of zero
  // size.
  if (strip.GetWidth() <= 0) return;
  ImGui::SetCursorScreenPos(strip.Min);
  ImGui::PushItemFlag(NOT_FOCUSABLE, true);  // the pointer's handle on the window
  ImGui::InvisibleButton("##title-strip", strip.GetSize());
  ImGui::PopItemFlag();
  // The second press of a double click also counts as a click, so the double click is tested
  // first; otherwise it would start another drag instead of changing the maximized state.
  if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
    io.set_maximized = !maximized;
  } else if (ImGui::IsItemActive() && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
    io.start_drag = true;
  }
}

void draw_resize_borders(const ImRect& r, bool maximized, WindowIo& io) {
  std::optional<ImVec2> pointer;
  if (ImGui::IsMousePosValid()) pointer = ImGui::GetIO().MousePos;
  auto zone = resize_zone(r, pointer, maximized);
  if (!zone) return;
  // ImGui goes back to the arrow every frame, so the shape is set again while the pointer stays on
  // the border.
  ImGui::SetMouseCursor(zone->cursor);
  if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) io.resize = zone->direction;
}

void draw_close_button(const ImRect& r, bool busy_for_closing, std::string& status, WindowIo& io) {
  const ImRect button = frame_rects(r).close_button;
  ImGui::SetCursorScreenPos(button.Min);
  // Reports a mouse click on release over the button, so a press can be called off by moving away
  // first. The state queries below refer to the last item and have to come before another one is
  // submitted.
  const bool clicked = ImGui::InvisibleButton("##close", button.GetSize());
  const bool hovered = ImGui::IsItemHovered();
  // A press gives the toolkit's focus too; only focus the keyboard shows
  // counts, or the button stays red after a press released elsewhere.
  const bool focused = shows_focus();
  const bool held = ImGui::IsItemActive();
  const CloseButtonColors colors = close_button_colors(hovered || focused, held);

  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 c = button.GetCenter();
  dl->AddCircleFilled(c, 15, im_color(colors.fill), 32);
  dl->AddCircle(c, 15, im_color(colors.border), 32, 1);
  dl->AddLine(ImVec2(c.x - 4, c.y + 4), ImVec2(c.x + 4, c.y - 4), im_color(colors.cross), 1.5f);
  dl->AddLine(ImVec2(c.x - 4, c.y - 4), ImVec2(c.x + 4, c.y + 4), im_color(colors.cross), 1.5f);
  focus_ring(15);

  if (hovered) ImGui::SetTooltip("Close");
  if (!clicked) return;
  if (busy_for_closing) {
    status = kCloseRefusedText;
  } else {
    io.close = true;
  }
}

void draw_outline(const ImRect& r, bool maximized) {
  // The toolkit strokes a rectangle along its edges shrunk by half a point,
  // which puts the 1-point line on the outermost pixels; shrinking it here as
  // well would smear the line over two pixels at half strength.
  ImGui::GetWindowDrawList()->AddRect(r.Min, r.Max, im_color(kOutline), corner_radius(maximized), 0,
                                      1);
}

}  // namespace vexa
