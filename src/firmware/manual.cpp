/*
 * Drives the manual firmware page: jobs started through `spawn` list ports, fetch the catalog,
 * load firmware and flash it, while a poll applies their results. A job works on its own copies
 * and reports by sending an event and asking for a repaint; it never touches the page. Flashing
 * takes two stages: a request or a confirmation starts a load, then the poll returns the loaded
 * firmware with its port, for the caller to pass on to the flash job along with the receivers to
 * wait for. Running flags go up when a job is spawned and come down when its event is applied. The
 * flash job lowers FIRMWARE_UPDATE_RUNNING at its end but does not raise it.
 */
#include "firmware/manual.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

#include "base/thread.h"
#include "discovery/locks.h"
#include "firmware/mod.h"
#include "platform/file_chooser.h"

namespace vexa {

namespace {

using namespace manual_event;

constexpr const char* NO_CATALOG_HEX = "The Quendrel catalog contains no HEX firmware.";
constexpr const char* NOT_RELEASED =
    "Settings connection did not release; reconnect the device and retry";
constexpr const char* PORT_CHANGED =
    "Selected USB port changed. Rescan and explicitly select the device again.";
constexpr const char* WAITING_FOR_RETURN =
    "Flash readback verified · waiting for the device to return";
constexpr const char* RETURN_UNCONFIRMED =
    "Flash readback passed, but USB reconnection could not be confirmed";
constexpr const char* NOT_RETURNED =
    "Flash readback verified. The application has not returned as a USB serial device; "
    "reconnect it at the same USB socket.";
constexpr const char* WORKER_STOPPED =
    "Firmware worker stopped unexpectedly. Reset the same device and retry.";
constexpr const char* PORT_GONE =
    "The chosen USB serial port is gone; nothing was flashed. Choose the port again.";
// The bar stays here while the device is awaited; a successful result moves it to 1.0.
constexpr float RETURN_FRACTION = 0.97f;
// Counted from the start of one scan to the earliest start of the next automatic one.
constexpr auto SCAN_INTERVAL = std::chrono::seconds(1);

// What a job owns: its own copies, nothing shared with the page.
struct JobEnds {
  Sender<ManualFirmwareEvent> tx;
  RepaintHandle repaint;
  ManualJobs jobs;

  // The event goes first, so the requested repaint can find it in the channel.
  void send(ManualFirmwareEvent event) const {
    tx.send(std::move(event));  // the page may be gone
    repaint.request();
  }
};

// The services are completed again here, so a page whose functions were left unset still yields a
// job that can call them all.
JobEnds job_ends(const ManualFirmwarePage& page) {
  return JobEnds{page.jobs.tx, page.ui_context, complete_manual_jobs(page.services)};
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// --- Jobs ---

void manual_catalog_job(const JobEnds& ends) {
  Result<std::vector<File>> catalog = ends.jobs.fetch_catalog();
  if (!catalog) {
    ends.send(CatalogFiles{CatalogOutcome::CatalogFailed, catalog.error().display(), {}});
    return;
  }
  std::vector<File> files = sorted_by_name(*catalog);
  // An empty list is reported as ProbeFailed: the catalog itself was read, but there is nothing to
  // test.
  if (files.empty()) {
    ends.send(CatalogFiles{CatalogOutcome::ProbeFailed, NO_CATALOG_HEX, {}});
    return;
  }
  // Loading the first file by name shows whether firmware can be fetched at all. Only its name is
  // reported; the image is dropped.
  Result<PreparedFirmware> probe = ends.jobs.fetch_catalog_hex(files.front());
  if (!probe) {
    // The list is sent despite the failed probe, so the page can still offer the files.
    ends.send(CatalogFiles{CatalogOutcome::ProbeFailed, probe.error().display(), std::move(files)});
    return;
  }
  ends.send(CatalogFiles{CatalogOutcome::Verified, probe->name, std::move(files)});
}

void port_scan_job(const JobEnds& ends) {
  Result<std::vector<UsbSerialPort>> ports = ends.jobs.list_ports();
  if (!ports) {
    ends.send(Ports{std::unexpected(ports.error().display())});
    return;
  }
  ends.send(Ports{std::move(*ports)});
}

void manual_load_job(const JobEnds& ends, const FlashChoice& choice) {
  // A catalog file takes precedence; the path is used only when there is none.
  Result<PreparedFirmware> loaded = choice.file ? ends.jobs.fetch_catalog_hex(*choice.file)
                                                : ends.jobs.load_local_hex(choice.path);
  if (!loaded) {
    ends.send(Loaded{std::unexpected(loaded.error().display())});
    return;
  }
  ends.send(Loaded{std::move(*loaded)});
}

Status wait_for_releases(std::vector<Receiver<Signal>>& releases,
                         std::chrono::milliseconds timeout) {
  // One deadline covers all receivers. With a timeout of 2 s, if the first answers after 1.5 s,
  // the second has 0.5 s left. An empty list succeeds at once.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (auto& release : releases) {
    // Held at zero, since the deadline may have passed while an earlier receiver was awaited.
    const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                               std::chrono::steady_clock::duration{});
    Received<Signal> answer = release.recv_timeout(left);
    if (answer) continue;
    // A sender that went away without signalling is a failure too: it does not prove that the
    // connection was released.
    const char* cause = answer.status == RecvStatus::Closed
                            ? "channel is empty and sending half is closed"
                            : "timed out waiting on channel";
    return fail(Error(NOT_RELEASED).caused_by(Error(cause)));
  }
  return {};
}

std::string usb_ids(std::uint16_t vendor, std::uint16_t product) {
  char ids[16];
  // Four upper-case hex digits each, as in "1B4F:9209": nine characters and a terminator, which
  // fit the buffer.
  std::snprintf(ids, sizeof ids, "%04X:%04X", static_cast<unsigned>(vendor),
                static_cast<unsigned>(product));
  return ids;
}

std::string returned_text(const UsbSerialPort& port) {
  return "Flash readback verified. Device returned on " + port.path + " (USB " +
         usb_ids(port.vendor, port.product) + ").";
}

// The board's application comes back at the same socket under other ids
// than the bootloader's; until then the bootloader (or nothing) is there.
Result<std::string> watch_return(const ManualJobs& jobs, const UsbSerialPort& chosen,
                                 const UsbSerialPort& bootloader) {
  Clock& clock = *jobs.clock;
  const auto deadline = clock.now() + jobs.return_timeout;
  for (;;) {
    Result<std::vector<UsbSerialPort>> ports = jobs.list_ports();
    if (!ports) return fail(ports.error().context(RETURN_UNCONFIRMED));
    // Match by location, not by path, because the path may differ when the device comes back.
    std::erase_if(*ports,
                  [&](const UsbSerialPort& port) { return port.location != chosen.location; });
    Result<std::optional<UsbSerialPort>> there = unique_serial_port(std::move(*ports));
    if (!there) return fail(there.error().context(RETURN_UNCONFIRMED));
    // One differing id is enough to tell the application from the bootloader.
    if (*there &&
        ((*there)->vendor != bootloader.vendor || (*there)->product != bootloader.product))
      return returned_text(**there);
    // Tested after the scan, so the ports are looked at once even with a zero timeout. Running out
    // of time is a success with its own text, because the flash contents were already verified.
    if (clock.now() >= deadline) return std::string(NOT_RETURNED);
    clock.sleep_for(jobs.return_poll);
  }
}

Result<std::string> flash_steps(const JobEnds& ends, const ManualFlashRequest& request,
                                std::vector<Receiver<Signal>>& releases) {
  // The order matters: the connections must let go of the port before it is flashed, and the ports
  // are listed only after that wait so the check sees the current state.
  VEXA_CHECK(wait_for_releases(releases, ends.jobs.release_timeout));
  VEXA_TRY(ports, ends.jobs.list_ports());
  // The whole port record must match. If another device has taken the place of the chosen one, the
  // job stops before anything is written.
  if (std::find(ports.begin(), ports.end(), request.port) == ports.end()) return fail(PORT_CHANGED);
  const UsbSocket socket{request.port.location, request.port.vendor, request.port.product};
  auto sink = flash_progress_callback(ends.tx, ends.repaint);
  VEXA_TRY(bootloader, ends.jobs.flash_recovery_image(request.firmware.image, socket, sink));
  ends.send(Progress{WAITING_FOR_RETURN, RETURN_FRACTION});
  return watch_return(ends.jobs, request.port, bootloader);
}

void manual_flash_job(const JobEnds& ends, const ManualFlashRequest& request,
                      std::vector<Receiver<Signal>>& releases) {
  // Set in advance, so that an exception in any step still leaves a result to send.
  TextResult result = std::unexpected(std::string(WORKER_STOPPED));
  try {
    Result<std::string> flashed = flash_steps(ends, request, releases);
    if (flashed)
      result = std::move(*flashed);
    else
      result = std::unexpected(flashed.error().display());
  } catch (...) {
    // Already WORKER_STOPPED; the flag must still come down below.
  }
  // Reached after success, failure or an exception alike. Without the event the page would stay in
  // its flashing state; without the clear, `request_flash` would refuse every later request.
  ends.send(Flashed{std::move(result)});
  FIRMWARE_UPDATE_RUNNING.clear();
}

// --- Poll ---

void apply(ManualFirmwarePage& page, Ports& message) {
  page.scan_running = false;
  // A failed scan leaves the old port list and the selection as they were.
  if (!message.ports) {
    page.error = std::move(message.ports.error());
    return;
  }
  page.ports = std::move(*message.ports);
  // The selection survives only if an identical port is still listed.
  if (page.selected_port &&
      std::find(page.ports.begin(), page.ports.end(), *page.selected_port) == page.ports.end())
    page.selected_port.reset();
}

void apply(ManualFirmwarePage& page, CatalogFiles& message) {
  page.catalog_running = false;
  const bool verified = message.outcome == CatalogOutcome::Verified;
  page.catalog_status = CatalogStatus{
      verified ? CatalogStatus::Kind::Verified : CatalogStatus::Kind::Failed, message.text};
  std::vector<File> files;
  // When the catalog could not be read the list is emptied; after a failed probe the files stay
  // available.
  if (message.outcome != CatalogOutcome::CatalogFailed) files = std::move(message.files);
  std::optional<std::size_t> selected;
  // The selection is an index, so it is found again by name and digest. If a new file sorts before
  // the selected one, index 2 becomes 3. This must run before the list is replaced, because `old`
  // refers into it.
  if (page.selected_file && *page.selected_file < page.catalog_files.size()) {
    const File& old = page.catalog_files[*page.selected_file];
    for (std::size_t i = 0; i < files.size(); ++i)
      if (files[i].name == old.name && files[i].sha256 == old.sha256) {
        selected = i;
        break;
      }
  }
  page.catalog_files = std::move(files);
  page.selected_file = selected;
}

// `taken`: the waiting port once a load of this poll took it out of the page,
// so a later load in the same poll replaces the earlier request.
void apply(ManualFirmwarePage& page, Loaded& message, std::optional<UsbSerialPort>& taken,
           std::optional<ManualFlashRequest>& request) {
  page.load_running = false;
  if (!message.firmware) {
    // Nothing waits any longer, whether the port is still in the page or was taken earlier in this
    // poll.
    page.pending_flash_port.reset();
    taken.reset();
    page.error = std::move(message.firmware.error());
    page.status = MANUAL_STATUS_LOAD_FAILED;
    return;
  }
  if (page.pending_flash_port) {
    // Moving from an optional leaves it engaged, hence the explicit reset after it.
    taken = std::move(page.pending_flash_port);
    page.pending_flash_port.reset();
  }
  if (!taken) return;  // nobody waits for it any more
  // The port is copied, so `taken` can serve another load in the same poll.
  request = ManualFlashRequest{*taken, std::move(*message.firmware)};
}

void apply(ManualFirmwarePage& page, Progress& message) {
  page.progress = message.fraction;
  page.status = std::move(message.stage);
}

void apply(ManualFirmwarePage& page, Flashed& message) {
  page.flash_running = false;
  // On failure the progress stays where it stopped.
  if (message.result) {
    page.status = std::move(*message.result);
    page.progress = 1.0f;
  } else {
    page.error = std::move(message.result.error());
    page.status = MANUAL_STATUS_FLASH_FAILED;
  }
}

// What the page shows as chosen now; the caller has checked that a port and
// a firmware are.
FlashChoice current_choice(const ManualFirmwarePage& page) {
  // A snapshot: later edits to the path or the selections do not change what this choice loads.
  FlashChoice choice;
  if (page.local_file)
    choice.path = clean_path_text(page.path_text);
  else
    choice.file = page.catalog_files[*page.selected_file];
  choice.port = *page.selected_port;
  return choice;
}

// Why a confirmed choice can no longer be flashed, if it cannot.
std::optional<std::string> gone_from_page(const ManualFirmwarePage& page,
                                          const FlashChoice& choice) {
  // A warning can stay open while scans and catalog results arrive, so the choice is compared with
  // the current lists. A local path is not checked here; loading it reports any trouble.
  if (choice.file && std::find(page.catalog_files.begin(), page.catalog_files.end(),
                               *choice.file) == page.catalog_files.end())
    return "The catalog no longer lists " + choice.file->name +
           "; nothing was flashed. Choose the firmware again.";
  if (std::find(page.ports.begin(), page.ports.end(), choice.port) == page.ports.end())
    return std::string(PORT_GONE);
  return std::nullopt;
}

// The final component of a path as text; "" for "/", "..", "." and "".
std::string final_component(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (path == "." || path == "..") return {};
  return lossy_utf8(path);
}

// Bytes outside A to Z are left alone, so UTF-8 text stays intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// --- Seams ---

ManualJobs complete_manual_jobs(ManualJobs jobs) {
  // Only unset members are filled, so supplied functions are kept and calling this again changes
  // nothing.
  if (!jobs.list_ports) jobs.list_ports = [] { return list_serial_ports(); };
  if (!jobs.fetch_catalog) jobs.fetch_catalog = [] { return fetch_catalog(); };
  if (!jobs.fetch_catalog_hex)
    jobs.fetch_catalog_hex = [](const File& file) { return fetch_catalog_hex(file); };
  if (!jobs.load_local_hex)
    jobs.load_local_hex = [](const std::string& path) { return load_local_hex(path); };
  if (!jobs.flash_recovery_image)
    jobs.flash_recovery_image = [](std::span<const std::uint8_t> image, const UsbSocket& socket,
                                   ProgressSink& sink) {
      return flash_recovery_image(image, socket, sink);
    };
  if (!jobs.choose_file)
    jobs.choose_file = [](std::string_view prompt) { return choose_file(prompt); };
  if (!jobs.spawn) jobs.spawn = [](std::function<void()> body) { spawn_detached(std::move(body)); };
  // The clock is a plain pointer, not owned; a supplied one must outlive the page and its jobs.
  if (!jobs.clock) jobs.clock = &SystemClock::instance();
  return jobs;
}

ChannelProgressSink<ManualFirmwareEvent> flash_progress_callback(Sender<ManualFirmwareEvent> tx,
                                                                 RepaintHandle repaint) {
  return ChannelProgressSink<ManualFirmwareEvent>(
      std::move(tx), std::move(repaint), [](std::string stage, float fraction) {
        return ManualFirmwareEvent(Progress{std::move(stage), fraction});
      });
}

// --- Page ---

ManualFirmwarePage new_manual_firmware_page(RepaintHandle ui_context, bool demo, ManualJobs jobs) {
  ManualFirmwarePage page;
  page.ui_context = std::move(ui_context);
  page.services = complete_manual_jobs(std::move(jobs));
  page.demo = demo;
  // Due at once, so the first poll may already start a scan.
  page.next_scan = page.services.clock->now();
  if (!demo) spawn_manual_catalog_job(page);
  return page;
}

void spawn_manual_catalog_job(ManualFirmwarePage& page) {
  page.catalog_running = true;
  page.catalog_status = CatalogStatus{};
  JobEnds ends = job_ends(page);
  ends.jobs.spawn([ends] { manual_catalog_job(ends); });
}

void request_port_rescan(ManualFirmwarePage& page) {
  // One scan at a time; a request during a running scan is dropped, not queued.
  if (page.scan_running) return;
  page.scan_running = true;
  JobEnds ends = job_ends(page);
  page.next_scan = ends.jobs.clock->now() + SCAN_INTERVAL;
  ends.jobs.spawn([ends] { port_scan_job(ends); });
}

void spawn_manual_load(ManualFirmwarePage& page, FlashChoice choice) {
  page.load_running = true;
  // Marks the load as still wanted. If this is cleared before the load finishes, its firmware is
  // discarded.
  page.pending_flash_port = choice.port;
  page.error.reset();
  page.progress = 0.0f;
  page.status = MANUAL_STATUS_LOADING;
  JobEnds ends = job_ends(page);
  ends.jobs.spawn([ends, choice = std::move(choice)] { manual_load_job(ends, choice); });
}

void spawn_manual_flash(ManualFirmwarePage& page, ManualFlashRequest request,
                        std::vector<Receiver<Signal>> releases) {
  page.flash_running = true;
  page.error.reset();
  page.progress = 0.0f;
  page.status = MANUAL_STATUS_RELEASING;
  JobEnds ends = job_ends(page);
  // Receivers cannot be copied: the job gets them through a shared holder.
  auto held = std::make_shared<std::vector<Receiver<Signal>>>(std::move(releases));
  // Shared as well, so copying the closure copies a pointer and not the whole image.
  auto flash = std::make_shared<ManualFlashRequest>(std::move(request));
  ends.jobs.spawn([ends, held, flash] { manual_flash_job(ends, *flash, *held); });
}

std::optional<ManualFlashRequest> poll_manual_firmware_page(ManualFirmwarePage& page) {
  std::optional<ManualFlashRequest> request;
  std::optional<UsbSerialPort> taken;
  // Drain every waiting event in one call, in the order received.
  for (;;) {
    Received<ManualFirmwareEvent> got = page.jobs.rx.try_recv();
    if (!got) break;
    // Loaded needs its own call because it can produce a request and shares the taken port with
    // later loads in this loop.
    std::visit(
        [&](auto& message) {
          if constexpr (std::is_same_v<std::decay_t<decltype(message)>, Loaded>)
            apply(page, message, taken, request);
          else
            apply(page, message);
        },
        *got.value);
  }
  Clock& clock = page.services.clock ? *page.services.clock : SystemClock::instance();
  // No automatic scan starts while a port waits for its firmware, when a request is being returned
  // or during a flash. A direct call to `request_port_rescan` is held back only by a running scan.
  if (page.auto_rescan && !page.demo && !page.scan_running && !page.flash_running && !request &&
      !page.pending_flash_port && clock.now() >= page.next_scan)
    request_port_rescan(page);
  return request;
}

// The text goes to the page's error, and the waiting port is dropped, so a load still under way
// will not lead to a flash.
void set_manual_status(ManualFirmwarePage& page, std::string text) {
  page.error = std::move(text);
  page.pending_flash_port.reset();
}

void request_flash(ManualFirmwarePage& page) {
  // The button's own rule, kept here too so no other caller can start a
  // second load or a flash without a port.
  if (!controls_enabled(page) || !firmware_chosen(page) || !page.selected_port ||
      FIRMWARE_UPDATE_RUNNING.is_set())
    return;
  FlashChoice choice = current_choice(page);
  std::optional<std::string> warning =
      firmware_type_warning(choice.port, chosen_firmware_name(page));
  if (warning) {
    // The choice is kept with the warning, and confirming uses exactly that. While the warning
    // stands the controls are disabled, so no second request gets through.
    page.type_warning = TypeWarning{std::move(*warning), std::move(choice)};
    return;
  }
  spawn_manual_load(page, std::move(choice));
}

void confirm_flash(ManualFirmwarePage& page) {
  if (!page.type_warning) return;
  // Moved out first, because the reset destroys the warning that holds it.
  FlashChoice choice = std::move(page.type_warning->choice);
  page.type_warning.reset();
  if (std::optional<std::string> gone = gone_from_page(page, choice)) {
    // Shown as status, not as an error, and no load is started.
    page.status = std::move(*gone);
    return;
  }
  spawn_manual_load(page, std::move(choice));
}

// Dropping the warning also lifts its hold on the controls.
void cancel_flash(ManualFirmwarePage& page) { page.type_warning.reset(); }

void browse_for_hex(ManualFirmwarePage& page) {
  Result<std::optional<std::string>> chosen =
      complete_manual_jobs(page.services).choose_file(MANUAL_HEX_PROMPT);
  if (!chosen) {
    page.error = chosen.error().display();
    return;
  }
  // An empty answer keeps the path text as it was.
  if (*chosen) page.path_text = std::move(**chosen);
}

// --- Derived values ---

bool controls_enabled(const ManualFirmwarePage& page) {
  return !page.flash_running && !page.demo && !page.load_running && !page.type_warning;
}

bool firmware_chosen(const ManualFirmwarePage& page) {
  if (page.local_file) return !trim_spaces(page.path_text).empty();
  // The index is checked against the current list before anything uses it to reach an element.
  return page.selected_file && *page.selected_file < page.catalog_files.size();
}

std::string chosen_firmware_name(const ManualFirmwarePage& page) {
  if (page.local_file) return final_component(clean_path_text(page.path_text));
  if (page.selected_file && *page.selected_file < page.catalog_files.size())
    return page.catalog_files[*page.selected_file].name;
  return {};
}

std::string clean_path_text(std::string_view text) {
  // Spaces around the quotes go first, then the quotes; spaces inside them stay. For example, `
  // "/tmp/a b.hex" ` becomes `/tmp/a b.hex`.
  text = trim_spaces(text);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return std::string(text);
}

// Compares the type the port's ids stand for with the type the file name starts with. None is
// returned only when both are known, equal and unambiguous; every other case yields a text to
// confirm.
std::optional<std::string> firmware_type_warning(const UsbSerialPort& port, std::string_view name) {
  std::optional<std::string_view> expected;
  if (port.vendor == 0x1B4F) {
    switch (port.product) {
      case 0x9209:
        expected = "mtorlu";
        break;
      case 0x920A:
        expected = "brenvolix";
        break;
      case 0x920B:
        expected = "torlu";
        break;
      case 0x920C:
        expected = "orvy";
        break;
      case 0x920D:
        expected = "hesto";
        break;
      default:
        break;
    }
  }
  const std::string lower = ascii_lower(name);
  std::optional<std::string_view> found;
  // The longer key must come before "mtorlu": "mtorlu_hr-1.hex" also starts with "mtorlu" followed
  // by an underscore and would otherwise be taken for it.
  for (std::string_view key : {"mtorlu_hr", "brenvolix", "mtorlu", "torlu", "hesto", "orvy"}) {
    // The name must be longer than the key, so `rest` below has a first character.
    if (lower.size() <= key.size() || !lower.starts_with(key)) continue;
    const std::string_view rest = std::string_view(lower).substr(key.size());
    // The key must end at a separator or at the plain extension: "hesto-2.hex" and "hesto.hex"
    // match, "hestox.hex" does not.
    if (rest.front() == '-' || rest.front() == '_' || rest == ".hex") {
      found = key;
      break;
    }
  }
  if (!found || !expected)
    return "The device and firmware type could not be reliably matched for " + std::string(name) +
           ". Confirm compatibility before flashing.";
  // Tested before plain equality, because these ids do not settle the model: even "mtorlu" against
  // "mtorlu" needs confirmation.
  if (*expected == "mtorlu" && (*found == "mtorlu" || *found == "mtorlu_hr"))
    return "The selected device may be mTorlu or mTorlu HR; its exact model cannot be verified "
           "from this port. Confirm that " +
           std::string(name) + " matches the device before flashing.";
  if (*found == *expected) return std::nullopt;
  return "The selected device identifies as " + std::string(*expected) +
         ", but the firmware filename indicates " + std::string(*found) +
         ". Flashing different firmware may prevent the device from working.";
}

}  // namespace vexa
