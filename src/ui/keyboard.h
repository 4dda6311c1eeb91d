// The window by keyboard alone, on ImGui 1.86's own navigation: Tab and the
// arrow keys move the focus between every control (a slider keeps the arrows
// for its value), Space and Enter activate it, a teal ring shows it, and a
// disabled control is as inert to the keys as it is to the pointer.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <vector>

#include "ui/style.h"

namespace vexa {

// False while ImGui is still acting on the last key, so the next would meet
// a focus about to move: a Tab's new focus not yet taken (nor the text field
// it reaches opened for typing), a window choosing its first focus, or the
// focused window gone and the focus still to pass on. Asked before NewFrame.
bool focus_settled();

// Items that are no control (a drag strip, a scrim, a progress bar): never
// focused by Tab or the arrows.
inline constexpr ImGuiItemFlags NOT_FOCUSABLE = ImGuiItemFlags_NoNav | ImGuiItemFlags_NoTabStop;

// Turns keyboard navigation on for the current context; once per context.
void enable_keyboard_navigation();

// ImGui::BeginDisabled / EndDisabled, and besides: a control inside that has
// the focus takes no Space or Enter (1.86 would still press it).
void begin_disabled(bool disabled);
void end_disabled();

// True when the last item has the keyboard focus and the focus is shown.
bool shows_focus();
// True when the pointer, not the keyboard focus, hovers the last item (ImGui
// reports the focused item as hovered while the keys are in use).
bool pointer_hovers();
// The focus ring around `item`, 3 points outside it and 2 points wide in the
// theme's teal, as ImGui draws it around its own widgets; `rounding` is the
// item's own. Painted within the list's current clip rectangle.
void paint_focus_ring(ImDrawList* list, const Rect& item, float rounding,
                      ImDrawFlags corners = ImDrawFlags_RoundCornersAll);
// The ring around the last item when it shows the focus, not cut off by the
// edge of its area (as ImGui's own).
void focus_ring(float rounding);
// One ring around an item laid out on several lines (`boxes`, each line's
// pieces in reading order): around their outline, where the lines meet.
void focus_ring_around(const std::vector<Rect>& boxes, float rounding);

// Makes the last item the one a window focuses when it appears, with the
// ring shown at once so Enter or Space acts on it.
void default_focus();
// In an area that took the focus by `default_focus` as it appeared, and now
// goes: the focus goes back to where it was.
void return_focus();

// After drawing `whole`, a control with its label (or all the lines of one):
// when the keys have just moved the focus onto an item in it, its area
// scrolls to show all of `whole`, where ImGui shows the focused item alone.
void show_whole_on_focus(const Rect& whole);

}  // namespace vexa
