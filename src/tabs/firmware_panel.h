// The firmware state the shell reads: the device card's panel (its own
// header) and the FIRMWARE TOOLS page's job flags, whose functions do nothing
// yet; their callers already sit where they belong.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/repaint.h"
#include "discovery/discovery.h"
#include "firmware/panel.h"
#include "model/model.h"

namespace vexa {

struct SessionContext;

// A manual flash the FIRMWARE TOOLS page asks the frame loop to start.
struct ManualFlashRequest {
  UsbSerialPort port;  // the port the user chose
};

// The FIRMWARE TOOLS page.
struct ManualFirmwarePage {
  bool demo = false;
  bool auto_rescan = false;  // the one automatic port scan has run
  bool scan_running = false;
  bool catalog_running = false;
  bool load_running = false;
  bool flash_running = false;
  bool pending_flash_port = false;  // a flash waits for its firmware to load
  std::string status;
  std::optional<ManualFlashRequest> requested;  // taken by the next poll
};

ManualFirmwarePage new_manual_firmware_page(const SessionContext& context, bool demo);
void request_port_rescan(ManualFirmwarePage& page);
// Applies the page's job results; may hand back a flash to start.
std::optional<ManualFlashRequest> poll_manual_firmware_page(ManualFirmwarePage& page);
// Starts the flash job once the sessions on the socket were asked to release
// their devices; the job waits for every reply before writing.
void spawn_manual_flash(ManualFirmwarePage& page, ManualFlashRequest request,
                        std::vector<Receiver<Signal>> releases);
void set_manual_status(ManualFirmwarePage& page, std::string text);

}  // namespace vexa
