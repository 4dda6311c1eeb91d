// One firmware update from start to end, on a job thread: find the board's
// serial port at its USB socket, reset it into the Caterina bootloader with
// the 1200-baud touch, write and read back the image while no discovery scan
// may touch the ports, and for an install wait for the device to come back
// at the same socket with its management interface and the new firmware.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/repaint.h"
#include "discovery/discovery.h"
#include "discovery/locks.h"
#include "firmware/avr109.h"
#include "firmware/progress.h"
#include "firmware/releases.h"
#include "model/model.h"

namespace vexa {

// The form of ProgressSink over a job's event channel: each report sends one
// Progress message that `make` builds from a copy of the stage text and the
// fraction, ignores a failed send (the page may be gone), then asks the UI
// for a frame. The card and the FIRMWARE TOOLS page each have their own
// Event.
template <class Event>
class ChannelProgressSink final : public ProgressSink {
 public:
  using Make = std::function<Event(std::string stage, float fraction)>;

  ChannelProgressSink(Sender<Event> sender, RepaintHandle repaint, Make make)
      : sender_(std::move(sender)), repaint_(std::move(repaint)), make_(std::move(make)) {}

  void report(std::string_view stage, float fraction) override {
    sender_.send(make_(std::string(stage), fraction));
    repaint_.request();
  }

 private:
  Sender<Event> sender_;
  RepaintHandle repaint_;
  Make make_;
};

// The stage texts, in the order an update passes them.
inline constexpr std::string_view STAGE_ENTERING_BOOTLOADER = "Entering bootloader";
inline constexpr std::string_view STAGE_WAITING_FOR_BOOTLOADER = "Waiting for bootloader";
inline constexpr std::string_view STAGE_CONNECTING_TO_BOOTLOADER = "Connecting to bootloader";
inline constexpr std::string_view STAGE_WRITING = "Writing firmware";
inline constexpr std::string_view STAGE_VERIFYING = "Verifying firmware";
inline constexpr std::string_view STAGE_WAITING_FOR_DEVICE = "Flash verified · waiting for device";
inline constexpr std::string_view STAGE_UPDATE_VERIFIED = "Update verified · device reconnected";

inline constexpr const char* DISCOVERY_LOCK_FAILED = "Device discovery lock failed";

// Seams for tests; the defaults are the program's.
struct FlashOptions {
  // The clock, the port opener and the port listing of every step, the touch
  // and the port checks included, and the bootloader's own waits.
  BootloaderOptions bootloader;
  PoisonableMutex* lock = &DISCOVERY_LOCK;
  // The touch: the port at 1200 baud, DTR up for this long, then down.
  std::chrono::milliseconds touch_read_timeout{250};
  std::chrono::milliseconds touch_pulse{150};
  // The device's return after an install.
  Clock::duration return_timeout = std::chrono::seconds(20);
  Clock::duration return_poll = std::chrono::milliseconds(250);
};

// What an install needs of a validated release: its family and version (the
// return checks) and its application image.
struct ReleaseToInstall {
  std::string family;
  std::string version;
  std::span<const std::uint8_t> image;
};

// Installs a release on the device of a tab, whose identity before the update
// is `before`; returns the management interface that came back at `socket`.
// Runs only while the caller holds FIRMWARE_UPDATE_RUNNING.
Result<DeviceEntry> flash_release_update(const ValidatedRelease& release, const UsbSocket& socket,
                                         const DeviceIdentity& before, ProgressSink& sink,
                                         const FlashOptions& options = {});
// The same with the release's family, version and image given apart.
Result<DeviceEntry> flash_release_update(const ReleaseToInstall& release, const UsbSocket& socket,
                                         const DeviceIdentity& before, ProgressSink& sink,
                                         const FlashOptions& options = {});

// Writes any application image through the port at `socket` (location,
// vendor, product) without waiting for the application; returns the port the
// bootloader was written on. Runs only while the caller holds
// FIRMWARE_UPDATE_RUNNING.
Result<UsbSerialPort> flash_recovery_image(std::span<const std::uint8_t> image,
                                           const UsbSocket& socket, ProgressSink& sink,
                                           const FlashOptions& options = {});

// The last stage of an install: "Update verified · device reconnected", 1.0.
void report_update_verified(ProgressSink& sink);

}  // namespace vexa
