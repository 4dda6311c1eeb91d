// The device page: section tabs, header and badge, the conflict and error
// notices, the Settings and Details sections, the firmware hand-over and the
// save-status bar.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tabs/session.h"
#include "ui/style.h"

namespace vexa {

// --- Decisions (pure) ---

enum class Section { Settings, Details, Firmware };

Section current_section(const DeviceSession& session);

// A click on a section tab.
void choose_section(DeviceSession& session, Section section);

// Settings and Details are disabled while the device is handed over.
bool section_enabled(const DeviceSession& session, Section section);

struct HeaderTexts {
  const char* caption;
  std::string title;
  const char* subtitle;
};

HeaderTexts header_texts(const DeviceSession& session);

struct Badge {
  std::string text;
  Color colour;
  friend bool operator==(const Badge&, const Badge&) = default;
};

// None while busy (a spinner takes the badge's place).
std::optional<Badge> header_badge(const DeviceSession& session, Instant now);

struct ToneLine {
  std::string text;
  Color colour;
  friend bool operator==(const ToneLine&, const ToneLine&) = default;
};

ToneLine save_status(const DeviceSession& session);
const char* save_status_hint(const DeviceSession& session);

bool has_conflict(const DeviceSession& session);

// "Use device values": drop every edit and ask the device again.
void use_device_values(DeviceSession& session);
// "Keep my edits": rebase the edits on what the device holds now.
void keep_my_edits(DeviceSession& session);

// The label/value rows of the identity card.
std::vector<std::pair<std::string, std::string>> identity_rows(const SettingsSnapshot& snapshot);

// The activity card's lines: the 8 newest.
std::vector<std::string> recent_activity(const DeviceSession& session);

// Hands the device to a firmware install; a worker that has ended undoes it.
void request_release_for_update(DeviceSession& session);

inline constexpr const char* RELEASE_FAILED_NOTICE =
    "Device connection closed before the update. Reconnect it and try again.";

// --- Drawing ---

void device_page(DeviceSession& session);
void section_body(DeviceSession& session, const SettingsSnapshot& snapshot);

}  // namespace vexa
