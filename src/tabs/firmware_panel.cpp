#include "tabs/firmware_panel.h"

#include "tabs/context.h"

namespace vexa {

FirmwarePanel new_firmware_panel(const SessionContext& context) {
  FirmwarePanel panel;
  panel.repaint = context.repaint;
  return panel;
}

std::optional<DeviceEntry> poll_firmware_panel(FirmwarePanel& panel) {
  std::optional<DeviceEntry> returned = std::move(panel.returned);
  panel.returned.reset();
  return returned;
}

void handle_update_release(FirmwarePanel&, const std::optional<std::string>&) {}

bool match_returned_device(FirmwarePanel&, const DeviceEntry&) { return false; }

}  // namespace vexa
