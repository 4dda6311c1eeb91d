// The FIRMWARE TOOLS page drawn from its state: what it shows is decided
// first in a view model (pure, what tests check), then drawn.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/manual.h"
#include "ui/style.h"

namespace vexa {

// "{path} · {board name} · {VID}:{PID}".
std::string port_label(const UsbSerialPort& port);
std::string_view board_name(std::uint16_t vendor, std::uint16_t product);

struct ManualPageView {
  enum class CatalogLine : std::uint8_t { None, Verified, Checking, Failed };
  CatalogLine catalog = CatalogLine::None;
  std::string catalog_text;  // verified: the file name; failed: the error
  bool retry_enabled = false;

  bool controls = false;  // controls_enabled
  std::string port_text;
  std::vector<std::string> port_labels;
  std::optional<std::size_t> port_selected;
  bool no_ports_notice = false;

  std::string firmware_text;
  std::vector<std::string> file_names;
  std::optional<std::size_t> file_selected;  // only while the local choice is off
  bool local_selected = false;
  bool flash_enabled = false;
  bool local_row = false;

  bool spinner = false;
  std::string readiness;  // when no spinner
  std::string status;
  float progress = 0.0f;  // clamped to 0..1
  std::string progress_text;
  bool progress_moving = false;
  std::optional<std::string> type_warning;
  std::optional<std::string> error;
};

// `update_running`: FIRMWARE_UPDATE_RUNNING as read this frame.
ManualPageView manual_page_view(const ManualFirmwarePage& page, bool update_running);

// The card content: width, catalog line, body.
void manual_firmware_card(ManualFirmwarePage& page, float card_width);
void catalog_status_line(ManualFirmwarePage& page);
void draw_manual_firmware_page(ManualFirmwarePage& page);

// --- The progress bar's capsule fill, as a mesh (pure) ---

struct ProgressMesh {
  std::vector<ImVec2> positions;  // two per column: top, bottom
  std::vector<Color> colours;     // one per vertex
  std::vector<std::uint32_t> indices;
};

// The fill of a bar in `rect` at fraction `p` (clamped); empty when nothing
// is filled. `phase` moves the colour wave.
ProgressMesh progress_fill_mesh(const Rect& rect, float p, float phase);
Color progress_wave_colour(float t);
// "{:.0}%" of p × 100, ties to even.
std::string progress_percent(float p);

}  // namespace vexa
