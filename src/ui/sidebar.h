// The sidebar: logo, name and version, NEWS, the connected devices and the
// firmware-tools entry; and the rule that closes tabs of vanished devices.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tabs/tabs.h"
#include "ui/style.h"
#include "ui/widgets.h"

namespace vexa {

struct App;

// --- Decisions (pure) ---

// "Demo device", "Legacy serial" or "USB device".
const char* row_kind(std::string_view session_id);

// " · updating", " · recovery", " · edited", " · reading" or empty.
const char* row_state_suffix(const DeviceSession& session);

struct SidebarRow {
  std::string title;
  std::string subtitle;  // "USB device 03 · edited"
  Color dot;
  std::string tooltip;  // title, subtitle and tab id on three lines
  friend bool operator==(const SidebarRow&, const SidebarRow&) = default;
};

SidebarRow sidebar_row(const Tab& tab);

// "{} online".
std::string online_count(const TabSet& tabs);

// The tabs to close after a successful scan listed `listed_ids`: not demo,
// not listed, not handed over to an install, and past their reopen grace.
std::vector<std::string> vanished_tabs(const std::vector<Tab>& tabs,
                                       const std::set<std::string>& listed_ids, Instant now);

// --- Drawing ---

// The content of one entry: dot, title and subtitle, cut with "…" to fit.
void sidebar_entry_content(const Rect& entry, std::string_view title, std::string_view subtitle,
                           Color dot);

// `strip` is the window's left column (left to left + 222, full height);
// `window` the whole window content. Draws into the current sidebar area.
void draw_sidebar(App& app, const Rect& strip, const Rect& window);

}  // namespace vexa
