// Flash orchestration: bootloader entry, write and verify under the discovery
// lock, and the device's return at its socket.
#include "firmware/mod.h"

#include <algorithm>
#include <optional>

#include "firmware/avr109.h"
#include "firmware/hex.h"
#include "protocol/management.h"

namespace vexa {

namespace {

// The one port of a listing that `keep` selects; none, or the error of
// several.
template <class Keep>
Result<std::optional<UsbSerialPort>> port_at_socket(const FlashOptions& options, Keep keep) {
  VEXA_TRY(ports, options.bootloader.list_ports());
  std::erase_if(ports, [&](const UsbSerialPort& port) { return !keep(port); });
  return unique_serial_port(std::move(ports));
}

// The application's reset request: the port opened at 1200 baud with DTR
// raised and dropped again. The board resets when the port closes.
Status touch_1200_baud(const UsbSerialPort& port, const FlashOptions& options) {
  SerialSettings settings;
  settings.baud = 1200;
  settings.read_timeout = options.touch_read_timeout;
  auto opened = options.bootloader.open_port(port.path, settings);
  if (!opened) {
    return fail(Error("Cannot open this device's serial port; close other serial tools and retry")
                    .caused_by(opened.error()));
  }
  auto& serial = **opened;
  VEXA_CHECK(serial.set_dtr(true));
  options.bootloader.clock->sleep_for(options.touch_pulse);
  VEXA_CHECK(serial.set_dtr(false));
  return {};
}

// Bootloader entry, write and read-back verification. The caller has taken
// the discovery lock; it is released here on every path, after the
// bootloader connection has been closed.
Result<UsbSerialPort> flash_under_lock(PoisonableMutex::Guard guard,
                                       std::span<const std::uint8_t> image, const UsbSocket& socket,
                                       ProgressSink& sink, const FlashOptions& options) {
  std::optional<BootloaderPort> bootloader;
  auto result = [&]() -> Result<UsbSerialPort> {
    // Bounds before anything touches the board: an image that reaches into
    // the bootloader's pages must never be sent.
    if (image.empty() || image.size() > APPLICATION_SIZE || image.size() % FLASH_BLOCK_SIZE != 0) {
      return fail("Invalid application image size");
    }
    sink.report(STAGE_ENTERING_BOOTLOADER, 0.02f);

    VEXA_TRY(own_ids, port_at_socket(options, [&](const auto& port) {
               return port_matches_socket(port, socket);
             }));
    // Listed a second time even when the first found one, so a second port
    // at the socket always stops the update.
    VEXA_TRY(any_ids, port_at_socket(options, [&](const auto& port) {
               return port_at_socket_location(port, socket);
             }));
    auto application = own_ids ? own_ids : any_ids;
    if (!application) {
      return fail("Selected device is missing; reconnect it to the same USB socket and retry");
    }

    UsbSerialPort bootloader_port = *application;
    bootloader = probe_caterina(application->path, options.bootloader);
    if (!bootloader) {
      VEXA_CHECK(touch_1200_baud(*application, options));
      sink.report(STAGE_WAITING_FOR_BOOTLOADER, 0.1f);
      VEXA_TRY(found, wait_for_bootloader(socket, *application, options.bootloader));
      bootloader_port = std::move(found.port);
      bootloader.emplace(std::move(found.connection));
    }

    sink.report(STAGE_CONNECTING_TO_BOOTLOADER, 0.1f);
    VEXA_TRY(now_there, port_at_socket(options, [&](const auto& port) {
               return port_at_socket_location(port, socket);
             }));
    if (!now_there || now_there->path != bootloader_port.path ||
        now_there->vendor != bootloader_port.vendor ||
        now_there->product != bootloader_port.product) {
      return fail("Bootloader changed USB socket or port before writing; rescan and try again");
    }

    VEXA_CHECK(flash_application(*bootloader, image, sink));
    return bootloader_port;
  }();
  bootloader.reset();
  guard.unlock();
  return result;
}

// Takes the discovery lock; a poisoned one is released again at once.
std::optional<PoisonableMutex::Guard> take_discovery_lock(const FlashOptions& options) {
  auto guard = options.lock->lock();
  if (guard.poisoned()) {
    guard.unlock();
    return std::nullopt;
  }
  return std::optional<PoisonableMutex::Guard>(std::move(guard));
}

// The first management interface that answers at the socket, with the
// identity it reports, within the return time-out.
Result<std::pair<DeviceEntry, DeviceIdentity>> wait_for_management_return(
    const UsbSocket& socket, const FlashOptions& options) {
  auto deadline = options.bootloader.clock->now() + options.return_timeout;
  while (true) {
    VEXA_TRY(entry, management_interface_at_socket(socket));
    if (entry) {
      // A device still starting up fails to open or describe itself; only
      // the time-out below reports anything.
      auto session = open_management_hid(entry->path, *options.bootloader.clock);
      if (session) {
        auto snapshot = read_device_description(**session);
        session->reset();
        if (snapshot) return std::pair{std::move(*entry), std::move(snapshot->identity)};
      }
    }
    if (options.bootloader.clock->now() >= deadline) {
      return fail(
          "Flash readback passed, but the device did not return with management HID. Reconnect "
          "it at the same USB socket, then retry or reopen its tab.");
    }
    options.bootloader.clock->sleep_for(options.return_poll);
  }
}

}  // namespace

Result<DeviceEntry> flash_release_update(const ReleaseToInstall& release, const UsbSocket& socket,
                                         const DeviceIdentity& before, ProgressSink& sink,
                                         const FlashOptions& options) {
  if (release.family != before.family || !matches_board_profile(before)) {
    return fail("Firmware compatibility changed; reload the release");
  }
  auto guard = take_discovery_lock(options);
  if (!guard) return fail(DISCOVERY_LOCK_FAILED);
  VEXA_CHECK(flash_under_lock(std::move(*guard), release.image, socket, sink, options));

  sink.report(STAGE_WAITING_FOR_DEVICE, 0.97f);
  VEXA_TRY(returned, wait_for_management_return(socket, options));
  auto& [entry, identity] = returned;
  if (identity.family != before.family || identity.model != BoardProfile::model ||
      identity.hardware != BoardProfile::hardware) {
    return fail("Flash verified, but the returned device identity does not match this tab");
  }
  VEXA_TRY(running, parse_firmware_version(identity.firmware));
  VEXA_TRY(expected, parse_firmware_version(release.version));
  if (running != expected) {
    return fail("Flash verified, but the returned firmware version is unexpected (" +
                identity.firmware + ")");
  }
  report_update_verified(sink);
  return std::move(entry);
}

Result<DeviceEntry> flash_release_update(const ValidatedRelease& release, const UsbSocket& socket,
                                         const DeviceIdentity& before, ProgressSink& sink,
                                         const FlashOptions& options) {
  return flash_release_update(
      ReleaseToInstall{release.metadata.family, release.metadata.version, release.image}, socket,
      before, sink, options);
}

Result<UsbSerialPort> flash_recovery_image(std::span<const std::uint8_t> image,
                                           const UsbSocket& socket, ProgressSink& sink,
                                           const FlashOptions& options) {
  auto guard = take_discovery_lock(options);
  if (!guard) return fail(DISCOVERY_LOCK_FAILED);
  return flash_under_lock(std::move(*guard), image, socket, sink, options);
}

void report_update_verified(ProgressSink& sink) { sink.report(STAGE_UPDATE_VERIFIED, 1.0f); }

}  // namespace vexa
