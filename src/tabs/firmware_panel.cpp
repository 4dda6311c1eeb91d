/*
 * Holds the manual firmware page's state changes: making the page, handing out its flash request
 * and setting its status text.
 */
#include "tabs/firmware_panel.h"

#include "tabs/context.h"

namespace vexa {

ManualFirmwarePage new_manual_firmware_page(const SessionContext&, bool demo) {
  ManualFirmwarePage page;
  page.demo = demo;
  return page;
}

void request_port_rescan(ManualFirmwarePage&) {}

std::optional<ManualFlashRequest> poll_manual_firmware_page(ManualFirmwarePage& page) {
  // Moving out of an optional leaves it engaged, so the reset below is what makes each request
  // come out only once.
  std::optional<ManualFlashRequest> request = std::move(page.requested);
  page.requested.reset();
  return request;
}

void spawn_manual_flash(ManualFirmwarePage& page, ManualFlashRequest,
                        std::vector<Receiver<Signal>>) {
  // No flashing in this build yet: the update ends before it began.
  FIRMWARE_UPDATE_RUNNING.clear();
  page.status = "Firmware flashing is not available in this build yet.";
}

void set_manual_status(ManualFirmwarePage& page, std::string text) {
  page.status = std::move(text);
}

}  // namespace vexa
