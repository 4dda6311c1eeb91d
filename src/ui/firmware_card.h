// The content of a device page's "Firmware update" card: what the device
// runs, the maker's compatible releases, a local release, the release checked
// for this device and the guarded install. All state lives in the session's
// FirmwarePanel; the card decides first (`firmware_card_view`), then draws.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/panel.h"
#include "model/model.h"

namespace vexa {

inline constexpr const char* DEMO_FIRMWARE_WARNING =
    "Offline demo · firmware installation and network checks are disabled.";
inline constexpr const char* NO_PROFILE_WARNING =
    "No updater profile is configured for this device family and hardware revision.";
inline constexpr const char* WAIT_TO_INSTALL =
    "Wait for live changes to finish, then save settings before installing firmware.";
inline constexpr const char* RECOVERY_HINT =
    "If the device is still missing, double-tap its reset button while it remains on the same "
    "USB socket, then click Retry firmware installation.";
inline constexpr const char* ANOTHER_DEVICE_UPDATING =
    "Another device is updating. You can install this device's firmware when it finishes.";
inline constexpr const char* CHOOSER_PROMPT = "Select the firmware release JSON manifest";

// The one board profile the updater knows, matched exactly.
bool updatable_identity(const DeviceIdentity& identity);

// A release is older when the device's firmware is a version and the
// release's is not, or is lower. A device text that is no version never
// makes a release older.
bool release_is_older(std::string_view device_firmware, std::string_view release_version);

struct ReadyView {
  std::string title;   // "Ready: 1.3 → 1.4.0"
  std::string label;   // where the release came from
  std::string facts;   // "Family, board, SHA-256 and HEX checked · N bytes"
  std::string socket;  // "Selected USB socket: …"
  std::string sha256;  // "HEX SHA-256: …"
  bool older = false;
  bool wait_warning = false;
  std::string install_text;
  bool install_enabled = false;
};

// What one frame of the card shows, from the panel and the session alone.
struct FirmwareCardView {
  std::optional<const char*> warning;  // demo or no updater profile
  bool can_act = false;
  std::vector<std::string> versions;  // "Version …", one per release
  std::optional<ReadyView> ready;
  bool spinner = false;
  bool progress_bar = false;
  bool recovery_hint = false;
  bool another_updating = false;
  bool load_enabled = false;
};

FirmwareCardView firmware_card_view(const FirmwarePanel& panel, const DeviceIdentity& identity,
                                    bool settled, bool demo, bool update_running);

// Draws the card's content at the cursor. Returns true when the user asked to
// install in this frame and the page must ask the worker to release the
// device (ReleaseForUpdate).
bool firmware_update_card(float width, FirmwarePanel& panel,
                          const std::optional<DeviceEntry>& device, const DeviceIdentity& identity,
                          bool settled, bool demo);

}  // namespace vexa
