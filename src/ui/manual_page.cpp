#include "ui/manual_page.h"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "discovery/locks.h"
#include "ui/keyboard.h"
#include "ui/widgets.h"

namespace vexa {

namespace {

constexpr Color ERROR_RED = rgb(250, 130, 138);
constexpr Color TEAL = rgb(67, 221, 193);
constexpr Color FLASH_FILL = rgb(170, 65, 74);
constexpr Color BAR_TRACK = rgb(30, 38, 51);
constexpr Color WAVE_LOW = rgb(113, 77, 194);
constexpr Color WAVE_MID = rgb(56, 165, 197);
constexpr Color WAVE_HIGH = rgb(67, 207, 168);
constexpr Color WHITE = rgb(255, 255, 255);
constexpr float COMBO_WIDTH = 440.0f;
const ImVec2 BUTTON_SIZE(130, 30);
constexpr float BAR_HEIGHT = 22.0f;

// Serves both as the last entry of the firmware list and as the text of the closed combo while the
// local choice is on.
constexpr const char* LOCAL_CHOICE = "Local HEX file…";

RichText small_text(std::string text) {
  return styled_text(std::move(text)).size(12.5f).color(palette::grey_blue);
}

// The subtraction is done in floats because `b` may be smaller than `a`. The clamp comes before
// the cast, which is undefined for a value outside the byte's range, and the cast drops the
// fraction: from 113 to 56 at 0.5 gives 84.5, stored as 84.
std::uint8_t channel_between(std::uint8_t a, std::uint8_t b, float t) {
  const float v = static_cast<float>(a) + (static_cast<float>(b) - static_cast<float>(a)) * t;
  return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

Color between(Color a, Color b, float t) {
  return rgb(channel_between(a.r, b.r, t), channel_between(a.g, b.g, t),
             channel_between(a.b, b.b, t));
}

// Long notices (error chains) wrap inside the card.
float wrap_width() { return std::max(ImGui::GetContentRegionAvail().x, 50.0f); }

// The strong white button on the flash colour.
bool flash_button(bool enabled) {
  // The text is measured first because the button's size depends on it: BUTTON_SIZE is a minimum,
  // and wider text plus the frame padding makes the button grow.
  const RichText text = styled_text("Flash firmware").strong().color(WHITE);
  const ImVec2 extent = measure(text);
  const ImVec2 padding = ImGui::GetStyle().FramePadding;
  const ImVec2 size(std::max(extent.x + padding.x * 2, BUTTON_SIZE.x),
                    std::max(extent.y + padding.y * 2, BUTTON_SIZE.y));
  // InvisibleButton paints nothing, so the look is drawn by hand. The style's alpha has to be read
  // between begin_disabled and end_disabled, since ImGui lowers it only there; read later, a
  // disabled button would look enabled.
  begin_disabled(!enabled);
  const bool clicked = ImGui::InvisibleButton("##flash-firmware", size);
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  ImDrawList* list = ImGui::GetWindowDrawList();
  const float alpha = ImGui::GetStyle().Alpha;
  list->AddRectFilled(a, b, im_color(scaled(FLASH_FILL, alpha)), 7);
  paint_text(list, ImVec2(a.x + (size.x - extent.x) / 2, a.y + (size.y - extent.y) / 2),
             styled_text(text.text).strong().color(scaled(WHITE, alpha)));
  // focus_ring looks at the last item, so no other item may come between it and the
  // InvisibleButton.
  focus_ring(7);
  end_disabled();
  return clicked && enabled;
}

bool plain_button(const char* id, std::string_view text, bool enabled, ImVec2 min_size = {}) {
  begin_disabled(!enabled);
  const bool clicked = text_button(id, text, min_size);
  end_disabled();
  return clicked && enabled;
}

// The labels were built from page.ports in the same order, so one index serves both lists. The
// choice is stored as the port itself, not as its index, so a rescan that reorders the list does
// not change it.
void port_row(ManualFirmwarePage& page, const ManualPageView& view) {
  begin_disabled(!view.controls);
  {
    // The inner braces end the guard's life before end_disabled, so it never outlives the disabled
    // block it was made in.
    auto guard = popup_style();
    if (text_combo("##manual-port", view.port_text, COMBO_WIDTH)) {
      for (std::size_t i = 0; i < view.port_labels.size(); ++i)
        if (combo_entry(i, view.port_labels[i], view.port_selected == i))
          page.selected_port = page.ports[i];
      ImGui::EndCombo();
    }
  }
  end_disabled();
  ImGui::SameLine();
  if (plain_button("##rescan-ports", "Rescan ports", view.controls, BUTTON_SIZE))
    request_port_rescan(page);
}

void firmware_row(ManualFirmwarePage& page, const ManualPageView& view) {
  begin_disabled(!view.controls);
  {
    auto guard = popup_style();
    if (text_combo("##manual-firmware", view.firmware_text, COMBO_WIDTH)) {
      // Choosing a catalog file also turns the local choice off. Choosing the local entry leaves
      // selected_file as it was.
      for (std::size_t i = 0; i < view.file_names.size(); ++i)
        if (combo_entry(i, view.file_names[i], view.file_selected == i)) {
          page.selected_file = i;
          page.local_file = false;
        }
      ImGui::Separator();
      // The local entry takes the index just past the files, so it differs from theirs: with three
      // files they use 0 to 2 and it uses 3.
      if (combo_entry(view.file_names.size(), LOCAL_CHOICE, view.local_selected))
        page.local_file = true;
      ImGui::EndCombo();
    }
  }
  end_disabled();
  ImGui::SameLine();
  // The flash button stands outside the disabled block above because flash_enabled asks for more
  // than view.controls does; it opens a block of its own.
  if (flash_button(view.flash_enabled)) request_flash(page);
}

void local_row(ManualFirmwarePage& page, const ManualPageView& view) {
  begin_disabled(!view.controls);
  ImGui::SetNextItemWidth(COMBO_WIDTH);
  text_field("##manual-path", "Path to firmware .hex", page.path_text);
  end_disabled();
  ImGui::SameLine();
  if (plain_button("##browse-hex", "Browse…", view.controls)) browse_for_hex(page);
}

void progress_bar(ManualFirmwarePage& page, const ManualPageView& view) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  const ImRect bb(pos, ImVec2(pos.x + width, pos.y + BAR_HEIGHT));
  // ItemSize comes before the early return, so a bar scrolled out of view still takes up its
  // height. A clipped bar also skips the repaint request further down.
  ImGui::ItemSize(bb);
  if (!ImGui::ItemAdd(bb, ImGui::GetID("##manual-progress"), nullptr, NOT_FOCUSABLE)) return;
  // Called for its side effect of marking the bar as the hovered item; the result is not needed.
  ImGui::ItemHoverable(bb, ImGui::GetID("##manual-progress"));
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(bb.Min, bb.Max, im_color(BAR_TRACK), 11);

  // The wave turns 1.5 radians a second, one full cycle in about 4.2 seconds. At rest the phase is
  // zero, so the colours stand still.
  const float phase = view.progress_moving ? 1.5f * static_cast<float>(ImGui::GetTime()) : 0.0f;
  const ProgressMesh mesh = progress_fill_mesh(Rect(bb), view.progress, phase);
  if (!mesh.indices.empty()) {
    const ImVec2 uv = ImGui::GetFontTexUvWhitePixel();
    // The reserved counts, indices first, must match exactly what the two loops write, or the draw
    // list is left with unfilled entries.
    list->PrimReserve(static_cast<int>(mesh.indices.size()),
                      static_cast<int>(mesh.positions.size()));
    // Read after PrimReserve, which may restart the vertex numbering, and before the first
    // PrimWriteVtx, which advances it. The mesh counts its vertices from 0, so each index is
    // shifted by this base.
    const auto base = static_cast<ImDrawIdx>(list->_VtxCurrentIdx);
    for (std::size_t i = 0; i < mesh.positions.size(); ++i)
      list->PrimWriteVtx(mesh.positions[i], uv, im_color(mesh.colours[i]));
    for (std::uint32_t index : mesh.indices)
      list->PrimWriteIdx(static_cast<ImDrawIdx>(base + index));
  }
  // ImGui redraws nothing by itself, so the moving wave asks for its next frame, about 30 a
  // second.
  if (view.progress_moving) page.ui_context.request_after(std::chrono::milliseconds(33));

  // Painted after the fill so that it lies on top of it.
  const RichText text = styled_text(view.progress_text).size(12).color(WHITE);
  const ImVec2 extent = measure(text);
  paint_text(list,
             ImVec2(bb.Min.x + (width - extent.x) / 2, bb.Min.y + (BAR_HEIGHT - extent.y) / 2),
             text);
}

// Line feeds where the text must wrap within `width`, at spaces only: the
// toolkit also breaks after a dot, which splits "bad.hex" at the edge. A word
// wider than `width` is left for the toolkit to cut.
std::string wrapped_at_spaces(const RichText& text, float width) {
  // Fills each line greedily: a word joins the line if the joined text still fits, and otherwise
  // starts the next one. Two spaces in a row yield an empty word between them, which keeps both
  // spaces when they fall inside a line.
  std::string out;
  std::string line;
  std::string_view rest = text.text;
  while (true) {
    const std::size_t space_at = rest.find(' ');
    const std::string_view word = rest.substr(0, space_at);
    std::string longer = line.empty() ? std::string(word) : line + " " + std::string(word);
    // A point short of the edge, so the toolkit never wraps a line once more.
    RichText probe = text;
    // The probe is a copy of `text` with only the words replaced, so each measurement uses the
    // style of the text passed in.
    probe.text = longer;
    // The test for an empty line lets a first word through at any width; without it an overlong
    // word would put an empty line before itself.
    if (!line.empty() && measure(probe).x > width - 1.0f) {
      out += line + "\n";
      line = std::string(word);
    } else {
      line = std::move(longer);
    }
    if (space_at == std::string_view::npos) break;
    rest.remove_prefix(space_at + 1);
  }
  return out + line;
}

// A window over the page, opaque in the pop-up look; "Flash anyway" flashes
// what the warning is about.
void type_check_window(ManualFirmwarePage& page, const std::string& warning) {
  constexpr float WARNING_WIDTH = 420.0f;
  const ImGuiViewport* screen = ImGui::GetMainViewport();
  // Centred each time the window appears, through the pivot of one half, and left alone afterwards
  // so it can be dragged.
  ImGui::SetNextWindowPos(screen->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
  auto look = popup_style();
  // Begin paints the background, so the colour must be pushed before it. End is called whatever
  // Begin returned, as ImGui requires for windows.
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImGui::GetStyleColorVec4(ImGuiCol_PopupBg));
  ImGui::Begin(
      "Check firmware type", nullptr,
      ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_AlwaysAutoResize);
  const RichText text = styled_text(warning);
  label(styled_text(wrapped_at_spaces(text, WARNING_WIDTH)), WARNING_WIDTH);
  space(12);
  // default_focus acts on the last item, so it has to follow Cancel directly, before the second
  // button is submitted.
  if (text_button("##cancel-flash", "Cancel")) cancel_flash(page);
  default_focus();  // the safe choice
  ImGui::SameLine();
  if (text_button("##flash-anyway", "Flash anyway")) confirm_flash(page);
  ImGui::End();
  ImGui::PopStyleColor();
}

}  // namespace

// The returned views point at string literals and stay valid for good. The first vendor's switch
// answers for every product; the second shares one table between two vendor ids and leaves unknown
// products to the final return, so 2341:0001 gives "USB serial device".
std::string_view board_name(std::uint16_t vendor, std::uint16_t product) {
  if (vendor == 0x1B4F) {
    switch (product) {
      case 0x9203:
      case 0x9205:
        return "Possible Caterina bootloader";
      case 0x9206:
        return "SparkFun Pro Micro application";
      case 0x9209:
        return "mTorlu / mTorlu HR";
      case 0x920A:
        return "Brenvolix";
      case 0x920B:
        return "Torlu";
      case 0x920C:
        return "ORVY";
      case 0x920D:
        return "Hesto";
      default:
        return "USB serial device";
    }
  }
  if (vendor == 0x2341 || vendor == 0x2A03) {
    switch (product) {
      case 0x0036:
      case 0x0037:
        return "Possible Caterina bootloader";
      case 0x8036:
        return "Arduino Leonardo";
      case 0x8037:
        return "Arduino Micro";
      default:
        break;
    }
  }
  return "USB serial device";
}

std::string port_label(const UsbSerialPort& port) {
  // Two 16-bit ids take nine characters and the terminator, as in "2341:8036", so the buffer has
  // room to spare.
  char ids[16];
  std::snprintf(ids, sizeof ids, "%04X:%04X", static_cast<unsigned>(port.vendor),
                static_cast<unsigned>(port.product));
  return port.path + " · " + std::string(board_name(port.vendor, port.product)) + " · " + ids;
}

ManualPageView manual_page_view(const ManualFirmwarePage& page, bool update_running) {
  ManualPageView view;
  if (!page.demo) {
    switch (page.catalog_status.kind) {
      case CatalogStatus::Kind::Verified:
        view.catalog = ManualPageView::CatalogLine::Verified;
        break;
      case CatalogStatus::Kind::Checking:
        view.catalog = ManualPageView::CatalogLine::Checking;
        break;
      case CatalogStatus::Kind::Failed:
        view.catalog = ManualPageView::CatalogLine::Failed;
        break;
    }
    view.catalog_text = page.catalog_status.text;
  }
  // A catalog check may take away the file an open type check warns of. The
  // port scans of every second leave it alone: they touch no catalog state,
  // and a button greyed for each would blink.
  view.retry_enabled =
      !page.flash_running && !page.catalog_running && !page.load_running && !page.type_warning;

  view.controls = controls_enabled(page);
  view.port_text =
      page.selected_port ? port_label(*page.selected_port) : "Choose a USB serial port…";
  for (std::size_t i = 0; i < page.ports.size(); ++i) {
    view.port_labels.push_back(port_label(page.ports[i]));
    if (page.selected_port && page.ports[i] == *page.selected_port) view.port_selected = i;
  }
  view.no_ports_notice = page.ports.empty() && !page.demo;

  const bool file_valid = page.selected_file && *page.selected_file < page.catalog_files.size();
  if (page.local_file)
    view.firmware_text = LOCAL_CHOICE;
  else if (file_valid)
    view.firmware_text = page.catalog_files[*page.selected_file].name;
  else
    view.firmware_text = "Choose firmware…";
  for (const File& file : page.catalog_files) view.file_names.push_back(file.name);
  if (!page.local_file && file_valid) view.file_selected = page.selected_file;
  view.local_selected = page.local_file;
  const bool chosen = firmware_chosen(page);
  view.flash_enabled = view.controls && chosen && page.selected_port && !update_running;
  view.local_row = page.local_file;

  view.spinner = page.flash_running || page.catalog_running || page.load_running;
  if (page.demo)
    view.readiness = "Offline demo · flashing is disabled.";
  else if (!page.selected_port)
    view.readiness = "Select a USB serial port to enable flashing.";
  else if (!chosen)
    view.readiness = "Select firmware to enable flashing.";
  else if (update_running)
    view.readiness = "Another firmware update is running.";
  else
    view.readiness = "Flashing replaces the firmware on the selected device.";

  view.status = page.status;
  view.progress = std::clamp(page.progress, 0.0f, 1.0f);
  if (std::isnan(page.progress)) view.progress = 0.0f;
  view.progress_text = progress_percent(view.progress);
  view.progress_moving = page.flash_running;
  if (page.type_warning) view.type_warning = page.type_warning->text;
  view.error = page.error;
  return view;
}

// The body takes its snapshot after the catalog line is drawn, so it already sees what a click on
// "Retry connection" changed in the page.
void manual_firmware_card(ManualFirmwarePage& page, float card_width) {
  card_content_width(card_width);
  catalog_status_line(page);
  draw_manual_firmware_page(page);
}

void catalog_status_line(ManualFirmwarePage& page) {
  const ManualPageView view = manual_page_view(page, FIRMWARE_UPDATE_RUNNING.is_set());
  switch (view.catalog) {
    case ManualPageView::CatalogLine::None:
      // Returns rather than breaks, so that an absent line leaves no gap either.
      return;
    case ManualPageView::CatalogLine::Verified:
      label(styled_text("Quendrel connected · Firmware download verified").color(TEAL));
      if (ImGui::IsItemHovered()) {
        ImGui::BeginTooltip();
        const std::string tip = "Verified " + view.catalog_text;
        // Passed as a begin and end pointer and not as a format string, so a percent sign in the
        // text is shown as it is.
        ImGui::TextUnformatted(tip.data(), tip.data() + tip.size());
        ImGui::EndTooltip();
      }
      break;
    case ManualPageView::CatalogLine::Checking:
      spinner();
      ImGui::SameLine();
      label(styled_text("Checking firmware downloads from Quendrel…"));
      break;
    case ManualPageView::CatalogLine::Failed:
      label(styled_text("Quendrel firmware download unavailable").color(ERROR_RED));
      label(styled_text(view.catalog_text), wrap_width());
      if (plain_button("##retry-catalog", "Retry connection", view.retry_enabled))
        spawn_manual_catalog_job(page);
      break;
  }
  space(14);
}

void draw_manual_firmware_page(ManualFirmwarePage& page) {
  const ManualPageView view = manual_page_view(page, FIRMWARE_UPDATE_RUNNING.is_set());
  ImGui::PushID("##manual-firmware-page");
  label(styled_text("Choose a USB serial port and firmware, then click Flash firmware."));
  space(16);
  label(styled_text("USB serial port").strong());
  port_row(page, view);
  if (view.no_ports_notice)
    label(small_text("No USB serial ports found. Connect the device or double-tap reset."));
  space(14);
  label(styled_text("Firmware").strong());
  firmware_row(page, view);
  if (view.local_row) local_row(page, view);
  space(22);
  if (view.spinner)
    spinner();
  else
    label(small_text(view.readiness));
  space(12);
  label(styled_text(view.status).strong(), wrap_width());
  progress_bar(page, view);
  // A window of its own, so it takes no room in the page's layout. The text comes from the
  // snapshot's copy and stays valid even if a button's handler clears the page's warning.
  if (view.type_warning) type_check_window(page, *view.type_warning);
  if (view.error) label(styled_text(*view.error).color(ERROR_RED), wrap_width());
  ImGui::PopID();
}

// `t` runs from 0 (low) through 1 (middle) to 2 (high). At 1.5 it lies halfway from the middle to
// the high colour, which gives (61, 186, 182).
Color progress_wave_colour(float t) {
  if (t < 1.0f) return between(WAVE_LOW, WAVE_MID, t);
  return between(WAVE_MID, WAVE_HIGH, t - 1.0f);
}

std::string progress_percent(float p) {
  // Whole percent, ties to even.
  char text[16];
  // nearbyint rounds ties to even in the default rounding mode: 0.125 gives 12% and 0.375 gives
  // 38%. The format then has no fraction left to round.
  std::snprintf(text, sizeof text, "%.0f%%", static_cast<double>(std::nearbyint(p * 100.0f)));
  return text;
}

ProgressMesh progress_fill_mesh(const Rect& rect, float p, float phase) {
  ProgressMesh mesh;
  // Written as a negated test so that NaN gives an empty mesh too.
  if (!(p > 0.0f)) return mesh;
  p = std::min(p, 1.0f);
  const float wi = std::max(rect.width() - 4.0f, 0.0f);
  const float hi = rect.height() - 4.0f;
  // A small fraction is raised to the inner height so that it still shows as a full round cap. In
  // a bar of 400 by 22 the inner area is 396 by 18: 0.01 would be 3.96 wide and becomes 18, while
  // 0.5 gives 198.
  const float fill = std::max(p * wi, std::min(hi, wi));
  if (!(fill > 0.0f)) return mesh;
  const float r = std::min(hi / 2.0f, fill / 2.0f);
  const float step = std::max(r / 8.0f, 0.5f);
  // Columns are spaced by the cap's radius: for a fill of 198 with radius 9 the step is 1.125 and
  // n is 176. The upper limit keeps the mesh to 16386 vertices, which 16-bit indices can still
  // address.
  const int n = std::clamp(static_cast<int>(std::ceil(fill / step)), 96, 8192);
  const float left = rect.min.x + 2.0f;
  const float top = rect.min.y + 2.0f;
  const float bottom = rect.max.y - 2.0f;
  for (int i = 0; i <= n; ++i) {
    const float x = static_cast<float>(i) * fill / static_cast<float>(n);
    float dy = 0.0f;
    // Inside the caps `dy` pulls top and bottom together along a circle. At x = 0 it equals the
    // radius, so with radius 9 and height 18 both points meet halfway; at x = r it is 0. The max
    // keeps rounding from giving sqrt a negative number.
    if (x < r || x > fill - r) {
      const float d = x < r ? r - x : x - (fill - r);
      dy = r - std::sqrt(std::max(r * r - d * d, 0.0f));
    }
    // The wave spans 6 radians, just under one cycle, whatever the fill's width. Adding 1 moves
    // the sine into the 0 to 2 that progress_wave_colour expects, and a growing phase moves the
    // crests to the right.
    const float t = std::sin(6.0f * static_cast<float>(i) / static_cast<float>(n) - phase) + 1.0f;
    const Color colour = progress_wave_colour(t);
    mesh.positions.emplace_back(left + x, top + dy);
    mesh.positions.emplace_back(left + x, bottom - dy);
    mesh.colours.push_back(colour);
    mesh.colours.push_back(colour);
    if (i > 0) {
      // Column i owns vertices 2i (top) and 2i + 1 (bottom). Two triangles join it to the column
      // before: for i = 1 they are 0, 1, 2 and 2, 1, 3.
      const auto top_now = static_cast<std::uint32_t>(2 * i);
      const std::uint32_t top_before = top_now - 2;
      mesh.indices.insert(mesh.indices.end(), {top_before, top_before + 1, top_now, top_now,
                                               top_before + 1, top_now + 1});
    }
  }
  return mesh;
}

}  // namespace vexa
