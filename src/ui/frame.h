// The window's own frame: backdrop, sidebar strip, the rectangles the pages
// are laid out in, title strip, resize borders, close button and outline, and
// the developer-mode confirmation. The geometry and colours are pure functions;
// the drawing uses the current ImGui window and tells the runner what to do
// through `WindowIo`.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ui/style.h"
#include "ui/window/host.h"

namespace vexa {

struct FrameRects {
  ImRect sidebar_strip;
  ImRect sidebar_content;
  ImRect main_area;
  ImRect title_strip;
  ImRect close_button;
  ImRect scrim;  // the developer-mode confirmation's layer
};

struct ResizeZone {
  ResizeDirection direction;
  ImGuiMouseCursor cursor;
  friend bool operator==(const ResizeZone&, const ResizeZone&) = default;
};

struct CloseButtonColors {
  Color fill, border, cross;
  friend bool operator==(const CloseButtonColors&, const CloseButtonColors&) = default;
};

struct ConfirmationCard {
  ImRect card;          // its top-left corner and width; the height is nominal
  float content_width;  // what the card's content lays out in
};

// Draws one card of `width` around `content` at the cursor (the style's
// frosted card); handed in so the frame does not depend on the theme.
using CardPainter = std::function<void(float width, const std::function<void()>& content)>;

inline constexpr const char* kCloseRefusedText =
    "Wait for the firmware update to finish before closing Drevan.";

// --- Pure geometry and colours ---

FrameRects frame_rects(const ImRect& r);
float corner_radius(bool maximized);
// The resize edge under the pointer; none when maximized, without a pointer,
// or when the pointer is not within 5 points of an edge of `r`.
std::optional<ResizeZone> resize_zone(const ImRect& r, std::optional<ImVec2> pointer,
                                      bool maximized);
CloseButtonColors close_button_colors(bool hovered_or_focused, bool held);
ConfirmationCard confirmation_card(const ImRect& scrim);

// --- Drawing, in frame order ---

void draw_window_background(const ImRect& r, bool maximized, ImTextureID sharp_room);
// True when "Proceed" was clicked.
bool draw_developer_confirmation(const ImRect& r, bool maximized, const CardPainter& card);
void draw_title_strip(const ImRect& r, bool maximized, WindowIo& io);
void draw_resize_borders(const ImRect& r, bool maximized, WindowIo& io);
// A click closes the window, or sets `status` to the refusal while busy.
void draw_close_button(const ImRect& r, bool busy_for_closing, std::string& status, WindowIo& io);
void draw_outline(const ImRect& r, bool maximized);

}  // namespace vexa
