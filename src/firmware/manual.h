// The FIRMWARE TOOLS page: writes any HEX image onto the board behind a USB
// serial port through its Caterina bootloader, without asking the device who
// it is (recovery of a board without management firmware, or a deliberate
// install). The page state lives on the UI thread; catalog check, port scan,
// HEX loading and the flash run on job threads that each send one result.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/repaint.h"
#include "discovery/discovery.h"
#include "firmware/catalog.h"
#include "firmware/hex.h"
#include "firmware/mod.h"
#include "firmware/progress.h"

namespace vexa {

inline constexpr const char* MANUAL_STATUS_START = "Choose the USB device and firmware to install.";
inline constexpr const char* MANUAL_STATUS_LOADING = "Loading and validating HEX firmware…";
inline constexpr const char* MANUAL_STATUS_LOAD_FAILED =
    "Firmware check failed. Select a valid HEX file and retry.";
inline constexpr const char* MANUAL_STATUS_RELEASING =
    "Releasing this device's settings connection…";
inline constexpr const char* MANUAL_STATUS_FLASH_FAILED =
    "Update stopped. Reset the same device, rescan ports and retry.";
inline constexpr const char* MANUAL_HEX_PROMPT = "Select the firmware HEX file";

// --- Job messages ---

using TextResult = std::expected<std::string, std::string>;

namespace manual_event {
struct Ports {
  std::expected<std::vector<UsbSerialPort>, std::string> ports;
};
enum class CatalogOutcome : std::uint8_t { Verified, ProbeFailed, CatalogFailed };
struct CatalogFiles {
  CatalogOutcome outcome = CatalogOutcome::CatalogFailed;
  std::string text;  // the verified file's name, or the error chain
  std::vector<File> files;
};
struct Loaded {
  std::expected<PreparedFirmware, std::string> firmware;
};
struct Progress {
  std::string stage;
  float fraction = 0.0f;
};
struct Flashed {
  TextResult result;  // success text or error chain
};
}  // namespace manual_event

using ManualFirmwareEvent =
    std::variant<manual_event::Ports, manual_event::CatalogFiles, manual_event::Loaded,
                 manual_event::Progress, manual_event::Flashed>;

// What the poll hands the shell when a flash may start.
struct ManualFlashRequest {
  UsbSerialPort port;
  PreparedFirmware firmware;
};

// The outside world of the page's jobs. Empty members mean the program's own;
// tests put simulated ones in. Every member is copied into the job thread.
struct ManualJobs {
  std::function<Result<std::vector<UsbSerialPort>>()> list_ports;
  std::function<Result<std::vector<File>>()> fetch_catalog;
  std::function<Result<PreparedFirmware>(const File&)> fetch_catalog_hex;
  std::function<Result<PreparedFirmware>(const std::string&)> load_local_hex;
  std::function<Result<UsbSerialPort>(std::span<const std::uint8_t>, const UsbSocket&,
                                      ProgressSink&)>
      flash_recovery_image;
  // Runs on the UI thread and blocks until the user answers; none = cancelled.
  std::function<Result<std::optional<std::string>>(std::string_view prompt)> choose_file;
  // Starts one job; the program's runs it on a new detached thread.
  std::function<void(std::function<void()>)> spawn;
  Clock* clock = nullptr;  // the return watch's sleeps and the rescan timing
  std::chrono::milliseconds release_timeout{5000};
  Clock::duration return_timeout = std::chrono::seconds(10);
  Clock::duration return_poll = std::chrono::milliseconds(250);
};

// The program's jobs, with every empty member of `jobs` filled in.
ManualJobs complete_manual_jobs(ManualJobs jobs);

// The FIRMWARE TOOLS form of ProgressSink: each stage becomes a Progress
// message and a repaint request.
ChannelProgressSink<ManualFirmwareEvent> flash_progress_callback(Sender<ManualFirmwareEvent> tx,
                                                                 RepaintHandle repaint);

// --- Page state (UI thread only) ---

struct CatalogStatus {
  enum class Kind : std::uint8_t { Checking, Verified, Failed };
  Kind kind = Kind::Checking;
  std::string text;  // verified: the file name; failed: the error
};

// What a flash loads and where it goes, taken whole when "Flash firmware" is
// clicked: a catalog file by name and digest, or a local path as text.
struct FlashChoice {
  std::optional<File> file;  // none: the local path
  std::string path;          // the local path as it will be read
  UsbSerialPort port;
};

// A firmware-type warning waiting for "Cancel" or "Flash anyway", with
// exactly what it warned about.
struct TypeWarning {
  std::string text;
  FlashChoice choice;
};

// The one channel all of a page's jobs share; it lives as long as the page.
struct ManualJobChannel {
  ManualJobChannel() {
    auto [sender, receiver] = make_channel<ManualFirmwareEvent>();
    tx = std::move(sender);
    rx = std::move(receiver);
  }
  Sender<ManualFirmwareEvent> tx;  // every job gets a clone
  Receiver<ManualFirmwareEvent> rx;
};

struct ManualFirmwarePage {
  ManualJobChannel jobs;
  RepaintHandle ui_context;
  ManualJobs services;
  bool demo = false;
  std::string status = MANUAL_STATUS_START;
  std::optional<std::string> error;
  float progress = 0.0f;
  std::vector<UsbSerialPort> ports;
  std::optional<UsbSerialPort> selected_port;
  std::vector<File> catalog_files;
  std::optional<std::size_t> selected_file;
  bool local_file = false;
  std::string path_text;
  CatalogStatus catalog_status;
  std::optional<TypeWarning> type_warning;
  // Present while a manual flash is being prepared.
  std::optional<UsbSerialPort> pending_flash_port;
  Clock::time_point next_scan{};
  bool auto_rescan = false;
  bool scan_running = false;
  bool catalog_running = false;
  bool load_running = false;
  bool flash_running = false;
};

// A page with the start values; unless `demo`, the catalog check starts.
ManualFirmwarePage new_manual_firmware_page(RepaintHandle ui_context, bool demo,
                                            ManualJobs jobs = {});

// Applies every waiting job message; may hand back a flash to start. Then
// starts the automatic port rescan when it is due.
std::optional<ManualFlashRequest> poll_manual_firmware_page(ManualFirmwarePage& page);

// A flash the shell could not start: the text becomes the error notice.
void set_manual_status(ManualFirmwarePage& page, std::string text);

void spawn_manual_catalog_job(ManualFirmwarePage& page);
void request_port_rescan(ManualFirmwarePage& page);
void spawn_manual_load(ManualFirmwarePage& page, FlashChoice choice);
// Runs while the caller holds FIRMWARE_UPDATE_RUNNING; the job clears it.
// `releases` are the acknowledgements of the sessions asked to let go of the
// device; the job waits for all of them before touching the port.
void spawn_manual_flash(ManualFirmwarePage& page, ManualFlashRequest request,
                        std::vector<Receiver<Signal>> releases);

// The buttons: "Flash firmware", "Flash anyway", "Cancel". "Flash anyway"
// loads exactly what the warning named, or nothing when the catalog no longer
// lists that file or its port is gone.
void request_flash(ManualFirmwarePage& page);
void confirm_flash(ManualFirmwarePage& page);
void cancel_flash(ManualFirmwarePage& page);

// "Browse…": asks for a HEX file (blocks the UI thread while open).
void browse_for_hex(ManualFirmwarePage& page);

// --- Derived values ---

bool controls_enabled(const ManualFirmwarePage& page);
bool firmware_chosen(const ManualFirmwarePage& page);
std::string chosen_firmware_name(const ManualFirmwarePage& page);
// The path text trimmed of white space, then of quotes, at both ends.
std::string clean_path_text(std::string_view text);

// The firmware-type check of a port and a firmware file name.
std::optional<std::string> firmware_type_warning(const UsbSerialPort& port, std::string_view name);

}  // namespace vexa
