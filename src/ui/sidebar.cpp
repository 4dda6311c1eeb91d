/*
 * Draws the left column once per frame and turns a click on one of its entries into a change of
 * view or active tab. The decision functions turn a tab into the texts and dot colour of its row,
 * and pick the tabs whose devices have gone. Entries that are not selected are painted as they are
 * laid out, while the selected one is held back until the main area's shadow lies on the strip.
 * Clicks are only recorded during layout and applied at the end, so one frame is painted for one
 * view throughout.
 */
#include "ui/sidebar.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "ui/app.h"
#include "ui/keyboard.h"
#include "ui/pictures.h"

namespace vexa {

namespace {

constexpr float ROW_WIDTH = 164.0f;
constexpr float ROW_HEIGHT = 62.0f;
constexpr float ROW_GAP = 7.0f;

// Rounds to a whole framebuffer pixel: at scale 1.5, 10.3 points become 15.45 pixels, then 15,
// then 10.0 points. A scale of zero or less counts as 1, which also keeps the division valid.
float snap_to_pixel(float points) {
  float scale = ImGui::GetIO().DisplayFramebufferScale.x;
  if (scale <= 0.0f) scale = 1.0f;
  return std::round(points * scale) / scale;
}

// Reads the toolkit's last item, so it has to be called before another item is submitted.
Rect item_rect() { return {ImGui::GetItemRectMin(), ImGui::GetItemRectMax()}; }

bool entry_button(const char* id, ImVec2 size) {
  bool clicked = ImGui::InvisibleButton(id, size);
  if (pointer_hovers()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return clicked;
}

// A press leaves the toolkit's focus behind too; only focus the keyboard shows
// counts.
bool emphasised() { return ImGui::IsItemHovered() || shows_focus(); }

// An entry's focus ring follows its panel: round on the left and open at the
// strip's edge, where the panel runs on to.
void entry_focus_ring(const Rect& entry, float right_edge) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec4 clip = ImGui::GetCurrentWindow()->ClipRect.ToVec4();
  // The clip reaches 8 points further left for the part of the ring outside the entry. Passing
  // false replaces the current clip; intersecting with it would take those points away again. The
  // ring's own right side lies 8 points past right_edge and is cut off here.
  list->PushClipRect({clip.x - 8.0f, clip.y}, {std::min(right_edge, clip.z), clip.w}, false);
  paint_focus_ring(list, {entry.min, {right_edge + 8.0f, entry.max.y}}, 12.0f,
                   ImDrawFlags_RoundCornersLeft);
  list->PopClipRect();
}

void news_text(const Rect& entry) {
  auto text = styled_text("NEWS").size(14);
  ImVec2 extent = measure(text);
  paint_text(ImGui::GetWindowDrawList(),
             {entry.min.x + 19.0f, entry.min.y + (entry.height() - extent.y) * 0.5f}, text);
}

// The device list's scroll bar floats over the rows' right ends and shows
// only while the pointer is over the list: the toolkit's own would take its
// width from the rows' clip, so the selected tab no longer reached the main
// area, and cover the panels.
void floating_scroll_bar() {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const float hidden = window->ScrollMax.y;
  if (hidden <= 0.0f) return;
  const Rect inner = window->InnerRect;
  const float track_top = inner.min.y + 4.0f, track = inner.height() - 8.0f;
  const float view = inner.height();
  // The handle takes the share of the track that the view takes of the content: a view of 300 with
  // 100 hidden gives a track of 292 and a handle of 219, leaving 73 points of travel. The list is
  // at least 90 points high whenever it scrolls, so the track stays longer than 24 and the clamp's
  // range is valid.
  const float handle = std::clamp(track * view / (view + hidden), 24.0f, track);
  const float top = track_top + (track - handle) * window->Scroll.y / hidden;
  const Rect bar{{inner.max.x - 8.0f, top}, {inner.max.x - 2.0f, top + handle}};

  const ImVec2 cursor = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(bar.min);
  ImGui::PushItemFlag(NOT_FOCUSABLE, true);  // the pointer's; keys scroll by focus
  ImGui::InvisibleButton("##scroll-bar", {bar.width(), bar.height()});
  ImGui::PopItemFlag();
  const bool dragging = ImGui::IsItemActive();
  const bool over_bar = ImGui::IsItemHovered() || dragging;
  if (dragging && track > handle) {
    // Pointer movement is scaled from handle travel to content: 100 hidden points over 73 of
    // travel scroll about 1.37 per point. The new position takes effect when the list next begins,
    // so the bar below is still drawn at the old one.
    const float per_point = hidden / (track - handle);
    ImGui::SetScrollY(
        std::clamp(window->Scroll.y + ImGui::GetIO().MouseDelta.y * per_point, 0.0f, hidden));
  }
  // Put the layout cursor back, so the bar takes no place in the list's flow.
  ImGui::SetCursorScreenPos(cursor);
  if (!over_bar && !ImGui::IsWindowHovered()) return;
  const float width = over_bar ? 6.0f : 3.0f;
  window->DrawList->AddRectFilled({bar.max.x - width, bar.min.y}, bar.max,
                                  im_color(scaled(palette::grey_blue, over_bar ? 0.7f : 0.4f)),
                                  width * 0.5f);
}

// What it takes to paint the selected row after the list has ended: by then the child window is no
// longer current and its clip could not be asked for.
struct SelectedRow {
  Rect rect;
  SidebarRow row;
  ImVec4 clip;
};

}  // namespace

// --- Decisions ---

const char* row_kind(std::string_view session_id) {
  // Demo ids are tested first; whatever neither test claims counts as USB.
  if (is_demo_id(session_id)) return "Demo device";
  if (is_serial_id(session_id)) return "Legacy serial";
  return "USB device";
}

const char* row_state_suffix(const DeviceSession& session) {
  // The first state that holds wins: a released session with edits shows recovery, and a busy one
  // with edits shows edited.
  if (session.firmware.installing) return " · updating";
  if (session.firmware.released) return " · recovery";
  if (!session.edits.empty()) return " · edited";
  if (session.busy) return " · reading";
  return "";
}

SidebarRow sidebar_row(const Tab& tab) {
  const DeviceSession& session = tab.session;
  SidebarRow row;
  row.title = session.product;
  char seq[16];
  // Two digits are a minimum: 7 gives "07" and 100 stays "100".
  std::snprintf(seq, sizeof seq, "%02u", static_cast<unsigned>(tab.seq));
  row.subtitle = std::string(row_kind(session.id)) + " " + seq + row_state_suffix(session);
  row.dot = is_demo_id(session.id) ? palette::amber : palette::teal;
  row.tooltip = row.title + "\n" + row.subtitle + "\n" + tab.id;
  return row;
}

// Counts the open tabs, demo ones included.
std::string online_count(const TabSet& tabs) {
  return std::to_string(tabs.tabs.size()) + " online";
}

std::vector<std::string> vanished_tabs(const std::vector<Tab>& tabs,
                                       const std::set<std::string>& listed_ids, Instant now) {
  // The ids are copied, so the result stays good while the caller closes tabs.
  std::vector<std::string> out;
  for (const Tab& tab : tabs) {
    if (is_demo_id(tab.id) || listed_ids.contains(tab.id)) continue;
    if (tab.session.firmware.released) continue;
    // The grace is over at its very instant: with now equal to grace_until the tab is given out
    // for closing.
    if (tab.session.grace_until && now < *tab.session.grace_until) continue;
    out.push_back(tab.id);
  }
  return out;
}

// --- Drawing ---

void sidebar_entry_content(const Rect& entry, std::string_view title, std::string_view subtitle,
                           Color dot) {
  auto* list = ImGui::GetWindowDrawList();
  list->AddCircleFilled({entry.min.x + 19.0f, entry.min.y + 21.0f}, 3.0f, im_color(dot), 12);
  float left = entry.min.x + 32.0f;
  // An entry 164 wide leaves 164 - 32 - 8 = 124 points for text; one narrower than 40 gets zero,
  // not a negative width.
  float room = std::max(0.0f, entry.max.x - left - 8.0f);
  if (!title.empty()) {
    auto text = styled_text(std::string(title)).size(14).color(palette::light);
    text.text = elide(text, room);
    paint_text(list, {left, entry.min.y + 11.0f}, text);
  }
  if (!subtitle.empty()) {
    auto text = styled_text(std::string(subtitle)).size(11).color(palette::grey_blue);
    text.text = elide(text, room);
    paint_text(list, {left, entry.min.y + 34.0f}, text);
  }
}

void draw_sidebar(App& app, const Rect& strip, const Rect& window) {
  // With no spacing between items the heights add up exactly, which the list height computed below
  // relies on.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {0.0f, 0.0f});
  float w = ImGui::GetContentRegionAvail().x;
  auto* list = ImGui::GetWindowDrawList();
  float right_edge = strip.max.x;

  // 1. Header.
  ImVec2 header = ImGui::GetCursorScreenPos();
  ImGui::Dummy({w, 112.0f});
  if (app.logo) {
    const float r = LOGO_SIZE / 2.0f;
    // Both corners are snapped, so the logo covers whole pixels.
    ImVec2 min(snap_to_pixel(header.x + 40.0f - r), snap_to_pixel(header.y + 56.0f - r));
    ImVec2 max(snap_to_pixel(header.x + 40.0f + r), snap_to_pixel(header.y + 56.0f + r));
    list->AddImage(app.logo.id(), min, max);
  }
  auto name = styled_text("Vexa Manager").size(18).color(palette::light);
  paint_text(list, {header.x + 82.0f, header.y + 43.0f - measure(name).y * 0.5f}, name);
  auto version = styled_text("v" VEXA_VERSION).size(13).color(palette::grey_blue);
  paint_text(list, {header.x + 82.0f, header.y + 67.0f - measure(version).y * 0.5f}, version);

  // 2. NEWS.
  space(8);
  bool news_clicked = entry_button("##news", {164.0f, 44.0f});
  Rect news = item_rect();
  // Taken while the button is still the last item; the ring itself is painted near the end, above
  // the selected entry.
  const bool news_focus = shows_focus();
  if (app.view != View::News) {
    entry_panel(news, emphasised(), right_edge);
    news_text(news);
  }

  // 3. Device count.
  space(20);
  section_caption("CONNECTED DEVICES");
  label(styled_text(online_count(app.tabs)).size(12).color(palette::grey_blue));
  space(6);

  // 4. Device list.
  float content_height =
      18.0f + static_cast<float>(app.tabs.tabs.size()) * (ROW_HEIGHT + ROW_GAP) + 28.0f;
  // Three tabs need 18 + 3 * 69 + 28 = 253 points. The list takes that, or what is left after 145
  // points for the entries below it, but a list that has to scroll does not shrink under 90.
  float list_height =
      std::min(content_height, std::max(ImGui::GetContentRegionAvail().y - 145.0f, 90.0f));
  std::optional<SelectedRow> selected;
  std::optional<std::string> clicked_tab;
  // The selected row is painted later into the sidebar's own list, beneath this child, so a child
  // background would cover it. NavFlattened lets keyboard focus move between the rows and the
  // entries outside as in one window.
  ImGui::BeginChild(
      "##devices", {w, list_height}, false,
      ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NavFlattened);
  {
    ImGui::Dummy({w, 18.0f});
    for (std::size_t i = 0; i < app.tabs.tabs.size(); ++i) {
      const Tab& tab = app.tabs.tabs[i];
      SidebarRow row = sidebar_row(tab);
      // The rows share one button name; the index keeps their ids apart.
      ImGui::PushID(static_cast<int>(i));
      if (entry_button("##row", {ROW_WIDTH, ROW_HEIGHT})) clicked_tab = tab.id;
      ImGui::PopID();
      Rect rect = item_rect();
      const bool row_focus = shows_focus();
      if (ImGui::IsItemHovered()) {
        ImGui::BeginTooltip();
        ImGui::TextUnformatted(row.tooltip.c_str(), row.tooltip.c_str() + row.tooltip.size());
        ImGui::EndTooltip();
      }
      bool is_selected = app.view == View::Device && app.tabs.active == tab.id;
      if (is_selected) {
        selected = SelectedRow{rect, row, ImGui::GetCurrentWindow()->ClipRect.ToVec4()};
      } else {
        entry_panel(rect, emphasised(), right_edge);
        sidebar_entry_content(rect, row.title, row.subtitle, row.dot);
      }
      // The list's window is drawn after the sidebar's, so the ring lies
      // above the selected entry, which the sidebar paints last.
      if (row_focus) entry_focus_ring(rect, right_edge);
      ImGui::Dummy({ROW_WIDTH, ROW_GAP});
    }
    ImGui::Dummy({w, 28.0f});
    floating_scroll_bar();
  }
  ImGui::EndChild();

  // 5. Firmware tools.
  bool tools_clicked = entry_button("##firmware-tools", {w, 62.0f});
  Rect tools = item_rect();
  const bool tools_focus = shows_focus();
  if (app.view != View::FirmwareTools) {
    entry_panel(tools, emphasised(), right_edge);
    sidebar_entry_content(tools, "Firmware updater", "Manual / recovery", palette::teal);
  }

  // The application's status line, below everything it might explain.
  if (!app.status.empty()) {
    space(14);
    ImGui::Indent(8.0f);
    label(styled_text(app.status).size(11).color(palette::grey_blue), std::max(w - 16.0f, 50.0f));
    ImGui::Unindent(8.0f);
  }

  // 6. The main area's shadow, visible only as the band along the strip's edge.
  list->PushClipRect(strip.min, strip.max, true);
  paint_shadow(
      list,
      {{strip.max.x - 10.0f, strip.min.y + 10.0f}, {window.max.x - 10.0f, window.max.y + 10.0f}},
      0.0f, premultiplied(0, 0, 0, 145), 22.0f);
  list->PopClipRect();

  // 7. The selected entry, above the shadow.
  if (app.view == View::News) {
    selected_entry_tab(news, right_edge);
    news_text(news);
  } else if (app.view == View::Device && selected) {
    // The child's clip is gone by now; without this one a half-scrolled row would be painted over
    // the entries around the list.
    list->PushClipRect({selected->clip.x, selected->clip.y}, {selected->clip.z, selected->clip.w},
                       true);
    selected_entry_tab(selected->rect, right_edge);
    sidebar_entry_content(selected->rect, selected->row.title, selected->row.subtitle,
                          selected->row.dot);
    list->PopClipRect();
  } else if (app.view == View::FirmwareTools) {
    selected_entry_tab(tools, right_edge);
    sidebar_entry_content(tools, "Firmware updater", "Manual / recovery", palette::teal);
  }
  if (news_focus) entry_focus_ring(news, right_edge);
  if (tools_focus) entry_focus_ring(tools, right_edge);
  ImGui::PopStyleVar();

  // 8. One click per frame.
  if (news_clicked) {
    app.view = View::News;
  } else if (clicked_tab) {
    app.view = View::Device;
    tabs_activate(app.tabs, *clicked_tab);
    if (Tab* active = active_tab(app.tabs)) active->session.identify_on_view = true;
  } else if (tools_clicked) {
    app.view = View::FirmwareTools;
    // Tested before the flag is set below: a rescan is requested at once only by the click that
    // turns automatic rescans on, and not on a demo page.
    if (!app.manual_page.demo && !app.manual_page.auto_rescan) request_port_rescan(app.manual_page);
    app.manual_page.auto_rescan = true;
  }
}

}  // namespace vexa
