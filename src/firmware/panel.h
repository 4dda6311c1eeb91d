// The state behind a device page's "Firmware update" section and the short
// job threads it starts: release checks, downloads, saves, local releases and
// the install. The panel lives on the UI thread; each job owns copies of what
// it needs and reports exactly one result over the panel's channel (the
// install sends its progress first), asking for a frame after every message.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/repaint.h"
#include "discovery/discovery.h"
#include "discovery/locks.h"
#include "firmware/catalog.h"
#include "firmware/mod.h"
#include "firmware/progress.h"
#include "firmware/releases.h"
#include "model/model.h"

namespace vexa {

struct SessionContext;

inline constexpr auto RELEASE_TIMEOUT = std::chrono::seconds(5);

inline constexpr const char* STATUS_START = "Check for firmware when you are ready.";
inline constexpr const char* STATUS_CHECKING = "Checking Quendrel…";
inline constexpr const char* STATUS_DOWNLOADING = "Downloading and checking firmware…";
inline constexpr const char* STATUS_CHECKING_LOCAL = "Checking local firmware…";
inline constexpr const char* STATUS_FOUND = "Compatible firmware found on Quendrel.";
inline constexpr const char* STATUS_NONE_FOUND =
    "No compatible release with a JSON manifest is published for this firmware family.";
inline constexpr const char* STATUS_SAVE_FAILED = "Firmware download did not finish.";
inline constexpr const char* STATUS_READY = "Firmware checked and ready to install.";
inline constexpr const char* STATUS_PREPARING = "Preparing this device for the update…";
inline constexpr const char* STATUS_COMPLETE =
    "Update complete. Flash readback and firmware identity verified.";
inline constexpr const char* STATUS_ATTENTION =
    "Update needs attention. Follow the recovery message below.";
inline constexpr const char* STATUS_RECONNECTED =
    "Device reconnected. Review the update result before retrying.";

inline constexpr const char* NOTICE_RELOAD = "Reload the firmware before installing";
inline constexpr const char* NOTICE_RELEASE_TIMEOUT =
    "The device worker did not release its connection. Reconnect the device before trying again.";
inline constexpr const char* DEVICE_UNAVAILABLE = "Device connection is unavailable";

// The release validated for this device, ready to install.
struct PreparedInstall {
  ValidatedRelease release;
  UsbSocket target;         // resolved when the release was validated
  DeviceIdentity identity;  // what the release was validated against
  friend bool operator==(const PreparedInstall&, const PreparedInstall&) = default;
};

// A job's outcome: its value or the whole error chain on one line.
template <class T>
using JobResult = std::expected<T, std::string>;

namespace panel_event {
struct Releases {
  JobResult<std::vector<ReleaseEntry>> releases;
};
struct Saved {
  JobResult<std::string> path;
};
struct Validated {
  JobResult<PreparedInstall> prepared;
};
struct Progress {
  std::string stage;
  float fraction = 0.0f;
};
struct Installed {
  JobResult<DeviceEntry> device;
  std::optional<DeviceEntry> found;  // after a failure: a management interface back at the socket
};
}  // namespace panel_event

using FirmwarePanelEvent =
    std::variant<panel_event::Releases, panel_event::Saved, panel_event::Validated,
                 panel_event::Progress, panel_event::Installed>;

// Everything the jobs reach outside the process, as seams for tests. An
// empty member is the program's own.
struct FirmwareServices {
  std::function<Result<std::vector<ReleaseEntry>>(const DeviceIdentity&)> list_releases;
  std::function<Result<ValidatedRelease>(const ReleaseEntry&, const DeviceIdentity&)>
      prepare_catalog;
  std::function<Result<std::string>(const ReleaseEntry&, const DeviceIdentity&)> save_release;
  std::function<Result<ValidatedRelease>(const std::string&, const DeviceIdentity&)> load_local;
  std::function<Result<UsbSocket>(const DeviceEntry&)> resolve_socket;
  std::function<Result<DeviceEntry>(const ValidatedRelease&, const UsbSocket&,
                                    const DeviceIdentity&, ProgressSink&)>
      flash;
  std::function<Result<std::optional<DeviceEntry>>(const UsbSocket&)> interface_at_socket;
  // Runs on the UI thread (discovery results).
  std::function<Result<std::string>(std::string_view hid_path)> socket_location;
  // Starts one job body; the program's runs it on a detached thread.
  std::function<void(std::function<void()>)> spawn;
  UpdateFlag* update_running = &FIRMWARE_UPDATE_RUNNING;
  // What the program's `flash` runs with.
  FlashOptions flash_options;
};

// The firmware card of one device session.
struct FirmwarePanel {
  // Unique per panel, so per session: keys the card's toolkit state.
  std::uint64_t serial = 0;
  Receiver<FirmwarePanelEvent> jobs;   // the current job's; empty at start
  std::vector<ReleaseEntry> releases;  // newest first
  std::size_t selected = 0;
  std::string manifest_path;
  std::string status = STATUS_START;
  std::optional<PreparedInstall> prepared;
  std::optional<DeviceEntry> returned_device;  // taken by the next poll
  std::optional<std::string> notice;
  std::optional<Clock::time_point> release_requested_at;
  RepaintHandle ui;
  Clock* clock = &SystemClock::instance();
  FirmwareServices services;
  float progress = 0.0f;
  bool firmware_section = false;  // the device page shows "Firmware update"
  bool released = false;          // the device connection is handed to an install
  bool installing = false;        // an install is being prepared or runs
  bool awaiting_release = false;  // the worker's answer is outstanding
  bool job_running = false;       // a check, download, save or local job runs
  bool allow_older = false;
};

// What the install thread owns.
struct InstallJob {
  ValidatedRelease release;
  UsbSocket target;
  DeviceIdentity identity;
  Sender<FirmwarePanelEvent> events;
  RepaintHandle ui;
  FirmwareServices services;
};

FirmwarePanel new_firmware_panel(const SessionContext& context, FirmwareServices services = {});

// A fresh channel for the next job: messages of any earlier job are dropped
// from now on.
struct PanelJob {
  Sender<FirmwarePanelEvent> events;
  RepaintHandle ui;
};
PanelJob begin_panel_job(FirmwarePanel& panel);

// Once per frame: the release time-out, then every job message in order.
// Returns the device the session must take over.
std::optional<DeviceEntry> poll_firmware_panel(FirmwarePanel& panel);

// The worker's answer to ReleaseForUpdate: none means released.
void handle_update_release(FirmwarePanel& panel, const std::optional<std::string>& message);

// True when the panel adopts this freshly listed device as its returning board.
bool match_returned_device(FirmwarePanel& panel, const DeviceEntry& entry);

// The install button. True when the page must now ask the worker to release
// the device (ReleaseForUpdate).
bool request_install(FirmwarePanel& panel);
void start_install(FirmwarePanel& panel);

// What the card's buttons start: the panel's part of the click, then the job.
void start_update_check(FirmwarePanel& panel, const DeviceIdentity& identity);
void start_catalog_release(FirmwarePanel& panel, const ReleaseEntry& entry,
                           const DeviceIdentity& identity, const std::optional<DeviceEntry>& device,
                           bool save);
// Uses the panel's `manifest_path`, trimmed.
void start_local_release(FirmwarePanel& panel, const DeviceIdentity& identity,
                         const std::optional<DeviceEntry>& device);

// The job starters.
void check_updates_job(FirmwarePanel& panel, DeviceIdentity identity);
void catalog_release_job(FirmwarePanel& panel, ReleaseEntry entry, DeviceIdentity identity,
                         std::optional<DeviceEntry> device, bool save);
void local_release_job(FirmwarePanel& panel, std::string path, DeviceIdentity identity,
                       std::optional<DeviceEntry> device);
void install_job(InstallJob job);

// The install's progress sink: one Progress message per stage, a closed
// channel ignored, a frame asked for after each.
ChannelProgressSink<FirmwarePanelEvent> panel_progress_callback(Sender<FirmwarePanelEvent> events,
                                                                RepaintHandle ui);

// The manifest path as typed: white space, then double quotes, cut from both
// ends (a path pasted from a file manager often comes quoted).
std::string trimmed_manifest_path(std::string_view text);

// The program's services with every empty member filled in.
FirmwareServices resolved_services(FirmwareServices services);

}  // namespace vexa
