// The firmware state the shell reads before the firmware pages exist: the
// device card's hand-over flags and the FIRMWARE TOOLS page's job flags. The
// functions do nothing yet; their callers already sit where they belong.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/repaint.h"
#include "discovery/discovery.h"
#include "model/model.h"

namespace vexa {

struct SessionContext;

// The firmware card of one device session.
struct FirmwarePanel {
  RepaintHandle repaint;
  bool firmware_section = false;  // the device page opens on "Firmware update"
  bool released = false;          // the device is handed over to an install
  bool installing = false;        // an install is being prepared or runs
  bool awaiting_release = false;
  std::optional<std::chrono::steady_clock::time_point> release_requested_at;
  std::optional<std::string> notice;
  std::optional<DeviceEntry> returned;  // the board back after an install; taken by the next poll
};

FirmwarePanel new_firmware_panel(const SessionContext& context);

// Applies the card's job results; hands back the device that reappeared after
// an install.
std::optional<DeviceEntry> poll_firmware_panel(FirmwarePanel& panel);

// The worker's answer to ReleaseForUpdate: none means released.
void handle_update_release(FirmwarePanel& panel, const std::optional<std::string>& message);

// True when the card adopts this freshly listed device as its returning board.
bool match_returned_device(FirmwarePanel& panel, const DeviceEntry& entry);

}  // namespace vexa
