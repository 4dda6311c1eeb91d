/*
 * Drives the manual firmware page from its catalog check and port scan through loading a HEX file
 * to the flash and the device's return. The ManualPage fixture swaps the page's services for
 * fakes: a started job waits in a queue, run_jobs runs it, the job sends its result to the page's
 * channel, and poll_manual_firmware_page applies it. Tests change the fixture's answers before
 * run_jobs, since the fakes read them when the job runs. ManualFlash adds the flash worker, which
 * relies on the process-wide FIRMWARE_UPDATE_RUNNING flag, and later tests draw the card and click
 * its buttons.
 */
#include "ui/manual_page.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>

#include "discovery/locks.h"
#include "firmware/manual.h"
#include "protocol/hid_host.h"
#include "support/fifo.h"
#include "support/flash_world.h"
#include "support/headless_ui.h"
#include "support/page_frames.h"
#include "support/temp_dir.h"
#include "ui/window/present.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;

// TORLU and BOOTLOADER share the location usb:00141000 but differ in path and product, as one
// board does in its two modes. OTHER sits at another socket, so it must not be taken for the
// returned device.
const UsbSerialPort TORLU{"/dev/cu.usbmodem14101", "usb:00141000", 0x1B4F, 0x920B};
const UsbSerialPort OTHER{"/dev/cu.usbmodem14201", "usb:00142000", 0x2341, 0x8036};
const UsbSerialPort BOOTLOADER{"/dev/cu.usbmodem14102", "usb:00141000", 0x1B4F, 0x9205};

PreparedFirmware firmware(std::string name) {
  PreparedFirmware f;
  f.name = std::move(name);
  f.image.assign(128, 0x0C);
  f.label = "Local file · " + f.name;
  return f;
}

// The digest is one character repeated 64 times; a second character gives a file of the same name
// with other content.
File file(std::string name, char digest = 'a') {
  return File{std::move(name), std::string(64, digest)};
}

// The page with fake jobs: a started job waits in `queued` until the test
// runs it on its own thread, so every message arrives when the test says.
class ManualPage : public ::testing::Test {
 protected:
  // The flag outlives a single test. Clearing it here keeps a test that stopped halfway from
  // blocking the flashes of the next one.
  ~ManualPage() override { FIRMWARE_UPDATE_RUNNING.clear(); }

  // The lambdas capture the fixture, so a page made from these jobs must not start work after the
  // fixture is gone. They read the answer fields when called, which lets a test change an answer
  // between starting a job and running it.
  ManualJobs fake_jobs() {
    ManualJobs jobs;
    jobs.clock = &clock;
    jobs.spawn = [this](std::function<void()> job) { queued.push_back(std::move(job)); };
    jobs.list_ports = [this]() -> Result<std::vector<UsbSerialPort>> {
      ++scans;
      // Scripted scans are used up first, one per call; after that ports answers every scan. A
      // test can so script the first scans and leave a steady state behind them.
      if (scripted_scans.empty()) return ports;
      auto next = scripted_scans.front();
      scripted_scans.pop_front();
      return next;
    };
    jobs.fetch_catalog = [this] { return catalog; };
    jobs.fetch_catalog_hex = [this](const File& f) -> Result<PreparedFirmware> {
      // Recorded before the failure is looked up, so failed downloads count too.
      downloads.push_back(f.name);
      if (auto it = hex_failures.find(f.name); it != hex_failures.end()) return fail(it->second);
      return firmware(f.name);
    };
    jobs.load_local_hex = [this](const std::string& path) -> Result<PreparedFirmware> {
      local_paths.push_back(path);
      if (local_error) return fail(*local_error);
      return firmware("local.hex");
    };
    jobs.flash_recovery_image = [this](std::span<const std::uint8_t> image, const UsbSocket& socket,
                                       ProgressSink& sink) -> Result<UsbSerialPort> {
      flashed_socket = socket;
      flashed_bytes = image.size();
      // Reported before the outcome, so a failing or throwing flash has already sent one progress
      // message.
      sink.report("Writing firmware", 0.5f);
      if (flash_throws) throw std::runtime_error("boom");
      return flash_result;
    };
    jobs.choose_file = [this](std::string_view prompt) {
      prompts.emplace_back(prompt);
      return chooser;
    };
    // Short, because one test leaves a release unanswered and waits this time out.
    jobs.release_timeout = 20ms;
    return jobs;
  }

  ManualFirmwarePage make(bool demo = false) {
    return new_manual_firmware_page(repaint, demo, fake_jobs());
  }

  // Each job is taken off the queue before it runs, so a job may start another; the new one is run
  // in the same call.
  void run_jobs() {
    while (!queued.empty()) {
      auto job = std::move(queued.front());
      queued.pop_front();
      job();
    }
  }

  // Everything waiting in the page's channel, in order, without applying it.
  static std::vector<ManualFirmwareEvent> drain(ManualFirmwarePage& page) {
    // try_recv does not wait: the loop ends at the first empty read. The events are moved out, so
    // a test that wants the page to see them must send them again through page.jobs.tx.
    std::vector<ManualFirmwareEvent> out;
    while (auto got = page.jobs.rx.try_recv()) out.push_back(std::move(*got.value));
    return out;
  }

  // A page whose catalog check is done and which is ready to flash TORLU.
  ManualFirmwarePage ready_page() {
    // After the poll the list is sorted, so index 0 is hesto_1.0.hex and index 1 is torlu-2.1.hex.
    // The check has downloaded the first of them, which leaves one entry in downloads. The ports
    // are set by hand without a scan, so scans is still 0, and no file is selected.
    catalog = std::vector<File>{file("torlu-2.1.hex"), file("hesto_1.0.hex")};
    ManualFirmwarePage page = make();
    run_jobs();
    poll_manual_firmware_page(page);
    page.ports = {TORLU, OTHER};
    page.selected_port = TORLU;
    return page;
  }

  ManualClock clock;
  RepaintHandle repaint = RepaintHandle::create();
  std::deque<std::function<void()>> queued;
  Result<std::vector<UsbSerialPort>> ports = std::vector<UsbSerialPort>{TORLU, OTHER};
  std::deque<Result<std::vector<UsbSerialPort>>> scripted_scans;
  int scans = 0;
  Result<std::vector<File>> catalog = std::vector<File>{};
  // File name to error message; a name that is absent downloads successfully.
  std::map<std::string, std::string> hex_failures;
  std::vector<std::string> downloads;
  std::vector<std::string> local_paths;
  std::optional<std::string> local_error;
  // Stays empty until a flash is really started, which shows whether the worker got that far.
  std::optional<UsbSocket> flashed_socket;
  std::size_t flashed_bytes = 0;
  bool flash_throws = false;
  Result<UsbSerialPort> flash_result = BOOTLOADER;
  // A success without a path stands for a cancelled chooser.
  Result<std::optional<std::string>> chooser = std::optional<std::string>();
  std::vector<std::string> prompts;
};

TEST_F(ManualPage, StartsCheckingTheCatalogExceptInTheDemo) {
  ManualFirmwarePage page = make();
  EXPECT_EQ(page.status, "Choose the USB device and firmware to install.");
  EXPECT_TRUE(page.catalog_running);
  EXPECT_EQ(page.catalog_status.kind, CatalogStatus::Kind::Checking);
  EXPECT_EQ(queued.size(), 1u);

  // Drops the first page's check, so anything queued from here on comes from the demo page.
  queued.clear();
  ManualFirmwarePage demo = make(true);
  EXPECT_FALSE(demo.catalog_running);
  EXPECT_TRUE(queued.empty());
  EXPECT_FALSE(controls_enabled(demo));
  demo.auto_rescan = true;
  clock.advance(5s);
  poll_manual_firmware_page(demo);
  EXPECT_TRUE(queued.empty()) << "a demo page never scans";
}

TEST_F(ManualPage, CatalogCheckOutcomes) {
  struct Case {
    const char* name;
    Result<std::vector<File>> catalog;
    std::map<std::string, std::string> hex_failures;
    CatalogStatus::Kind kind;
    std::string text;
    std::vector<std::string> files;
    std::optional<std::size_t> selected;  // "b.hex" was selected before
  };
  // The HEX files are kept and sorted by name, then the first one is downloaded as a probe. In the
  // first case c.json drops out, a.hex is the probe and b.hex ends at index 1. A failed probe
  // keeps the list, a failed fetch clears it, and a b.hex with another digest is not the file that
  // was selected.
  const Case cases[] = {
      {"verified, sorted, selection follows name and digest",
       std::vector<File>{file("c.hex"), file("c.json"), file("b.hex"), file("a.hex")},
       {},
       CatalogStatus::Kind::Verified,
       "a.hex",
       {"a.hex", "b.hex", "c.hex"},
       1},
      {"first HEX fails: list and selection stay",
       std::vector<File>{file("b.hex"), file("a.hex")},
       {{"a.hex", "HEX line 3 has a bad checksum"}},
       CatalogStatus::Kind::Failed,
       "HEX line 3 has a bad checksum",
       {"a.hex", "b.hex"},
       1},
      {"catalog fetch fails: list and selection go",
       fail(Error("Cannot reach Quendrel; try again or load a local release")
                .caused_by(Error("connect timed out"))),
       {},
       CatalogStatus::Kind::Failed,
       "Cannot reach Quendrel; try again or load a local release: connect timed out",
       {},
       std::nullopt},
      {"no HEX file",
       std::vector<File>{},
       {},
       CatalogStatus::Kind::Failed,
       "The Quendrel catalog contains no HEX firmware.",
       {},
       std::nullopt},
      {"same name, other digest",
       std::vector<File>{file("b.hex", 'f')},
       {},
       CatalogStatus::Kind::Verified,
       "b.hex",
       {"b.hex"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    queued.clear();
    catalog = std::vector<File>{};
    ManualFirmwarePage page = make();
    // Planted after make() has queued the check and before run_jobs runs it, as if an earlier
    // check had filled the list and the user had picked b.hex.
    page.catalog_files = {file("a.hex"), file("b.hex")};
    page.selected_file = 1;
    catalog = c.catalog;
    hex_failures = c.hex_failures;
    run_jobs();
    poll_manual_firmware_page(page);
    EXPECT_FALSE(page.catalog_running) << c.name;
    EXPECT_EQ(page.catalog_status.kind, c.kind) << c.name;
    EXPECT_EQ(page.catalog_status.text, c.text) << c.name;
    std::vector<std::string> names;
    for (const auto& f : page.catalog_files) names.push_back(f.name);
    EXPECT_EQ(names, c.files) << c.name;
    EXPECT_EQ(page.selected_file, c.selected) << c.name;
  }
}

TEST_F(ManualPage, PortScansKeepOnlyAnExactlyMatchingSelection) {
  UsbSerialPort moved = TORLU;
  // Same path, vendor and product at another socket: the selection must go, since this could be a
  // different board.
  moved.location = "usb:00143000";
  struct Case {
    const char* name;
    Result<std::vector<UsbSerialPort>> scan;
    std::vector<UsbSerialPort> ports;
    std::optional<UsbSerialPort> selected;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"still there",
       std::vector<UsbSerialPort>{OTHER, TORLU},
       {OTHER, TORLU},
       TORLU,
       "earlier notice"},
      {"moved socket", std::vector<UsbSerialPort>{moved}, {moved}, std::nullopt, "earlier notice"},
      {"scan error",
       fail(Error("Cannot list USB serial ports").caused_by(Error("registry gone"))),
       {TORLU},
       TORLU,
       "Cannot list USB serial ports: registry gone"},
  };
  for (const auto& c : cases) {
    ManualFirmwarePage page = make(true);  // no catalog job in the way
    page.ports = {TORLU};
    page.selected_port = TORLU;
    // A notice set earlier: a good scan leaves it, a failed one replaces it.
    page.error = "earlier notice";
    ports = c.scan;
    request_port_rescan(page);
    EXPECT_TRUE(page.scan_running);
    // Ignored while scan_running is set; otherwise two scans could be under way at once.
    request_port_rescan(page);
    EXPECT_EQ(queued.size(), 1u) << "one scan at a time";
    run_jobs();
    poll_manual_firmware_page(page);
    EXPECT_FALSE(page.scan_running) << c.name;
    EXPECT_EQ(page.ports, c.ports) << c.name;
    EXPECT_EQ(page.selected_port, c.selected) << c.name;
    EXPECT_EQ(page.error, c.error) << c.name;
  }
}

TEST_F(ManualPage, AutomaticRescanRunsAboutEverySecondButNotWhileAFlashIsPrepared) {
  ManualFirmwarePage page = ready_page();
  page.auto_rescan = true;
  poll_manual_firmware_page(page);
  ASSERT_EQ(queued.size(), 1u) << "due at creation";
  poll_manual_firmware_page(page);
  EXPECT_EQ(queued.size(), 1u) << "the scan still runs";
  run_jobs();
  poll_manual_firmware_page(page);
  EXPECT_TRUE(queued.empty()) << "not due before a second has passed";
  clock.advance(1s);
  page.pending_flash_port = TORLU;
  poll_manual_firmware_page(page);
  EXPECT_TRUE(queued.empty()) << "a flash is being prepared";
  // The clock is not moved again: the scan held back by the pending flash is still due and starts
  // with the next poll.
  page.pending_flash_port.reset();
  poll_manual_firmware_page(page);
  EXPECT_EQ(queued.size(), 1u);
}

TEST_F(ManualPage, LoadingHandsTheFirmwareAndThePortToTheShell) {
  ManualFirmwarePage page = ready_page();
  page.local_file = true;
  page.selected_file = 0;  // kept from before, ignored while local
  // Blanks and the quotes around the path are stripped before loading, as the path checked below
  // shows.
  page.path_text = "  \"/home/me/torlu_2.2.hex\" ";
  page.error = "old notice";
  page.progress = 0.4f;
  request_flash(page);
  EXPECT_TRUE(page.load_running);
  EXPECT_EQ(page.pending_flash_port, TORLU);
  EXPECT_EQ(page.status, "Loading and validating HEX firmware…");
  EXPECT_FALSE(page.error);
  EXPECT_EQ(page.progress, 0.0f);
  EXPECT_FALSE(controls_enabled(page));
  run_jobs();
  EXPECT_EQ(local_paths, std::vector<std::string>{"/home/me/torlu_2.2.hex"});
  EXPECT_TRUE(downloads.size() == 1u) << "only the catalog probe downloaded";

  // The poll only hands out the request; the pending port moves into it, and starting the flash is
  // left to the caller.
  std::optional<ManualFlashRequest> request = poll_manual_firmware_page(page);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->port, TORLU);
  EXPECT_EQ(request->firmware.name, "local.hex");
  EXPECT_FALSE(page.pending_flash_port);
  EXPECT_FALSE(page.load_running);
}

TEST_F(ManualPage, LoadResultsInOnePoll) {
  ManualFirmwarePage page = ready_page();
  // Two loads answered in one poll: the later one is the request.
  page.pending_flash_port = TORLU;
  // Sent straight into the channel, without a job, so both messages are waiting when the poll
  // comes. The poll goes through both before it returns its single request.
  page.jobs.tx.send(manual_event::Loaded{firmware("first.hex")});
  page.jobs.tx.send(manual_event::Loaded{firmware("second.hex")});
  auto request = poll_manual_firmware_page(page);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->firmware.name, "second.hex");

  // Without a waiting port the firmware is dropped and nothing changes.
  page.status = "Loading and validating HEX firmware…";
  // The poll before has used up the pending port, so this firmware has no port to go to.
  page.jobs.tx.send(manual_event::Loaded{firmware("late.hex")});
  EXPECT_FALSE(poll_manual_firmware_page(page));
  EXPECT_EQ(page.status, "Loading and validating HEX firmware…");

  // A failed load ends the preparation.
  page.selected_file = 1;
  // Would surface as the page's error if the local loader were called; the expected download error
  // proves that the catalog file was loaded.
  local_error = "unused";
  hex_failures["torlu-2.1.hex"] = "Firmware download failed: HTTP 500";
  request_flash(page);
  run_jobs();
  EXPECT_FALSE(poll_manual_firmware_page(page));
  EXPECT_FALSE(page.pending_flash_port);
  EXPECT_EQ(page.error, "Firmware download failed: HTTP 500");
  EXPECT_EQ(page.status, "Firmware check failed. Select a valid HEX file and retry.");
}

TEST_F(ManualPage, TypeWarningWaitsForAnAnswer) {
  ManualFirmwarePage page = ready_page();
  page.selected_file = 0;  // hesto_1.0.hex on a Torlu port
  request_flash(page);
  // On a mismatch request_flash stores the warning and queues no load. cancel_flash drops it,
  // while confirm_flash queues the load that was held back.
  ASSERT_TRUE(page.type_warning);
  EXPECT_TRUE(queued.empty());
  EXPECT_FALSE(controls_enabled(page));
  cancel_flash(page);
  EXPECT_FALSE(page.type_warning);
  EXPECT_TRUE(queued.empty());

  // The local choice wins over the catalog selection kept from before.
  page.local_file = true;
  page.path_text = "/tmp/unknown.hex";
  request_flash(page);
  ASSERT_TRUE(page.type_warning);
  confirm_flash(page);
  EXPECT_FALSE(page.type_warning);
  run_jobs();
  EXPECT_EQ(local_paths, std::vector<std::string>{"/tmp/unknown.hex"});
}

// A pipe as the HEX file ends the load at once: the page is no longer
// preparing a flash, so the window may close again.
TEST_F(ManualPage, APipeAsTheHexFileEndsTheLoadAtOnce) {
  test::TempDir dir;
  const auto fifo = dir.path() / "torlu_2.2.hex";
  test::make_fifo(fifo);
  ManualFirmwarePage page = ready_page();
  // Puts the real loader in place of the fake one, since the point is how it treats a pipe.
  page.services.load_local_hex = [](const std::string& path) { return load_local_hex(path); };
  page.local_file = true;
  page.path_text = fifo.string();
  request_flash(page);  // a Torlu file for the Torlu port: no warning
  ASSERT_TRUE(page.pending_flash_port);
  // Opening a pipe for reading normally waits for a writer. None comes here, so a loader that
  // simply opened the file would hang the job; the limit of two seconds turns that into a failed
  // check.
  EXPECT_TRUE(test::ends_within(2000ms, fifo, [&] { run_jobs(); }));
  EXPECT_FALSE(poll_manual_firmware_page(page));
  EXPECT_FALSE(page.load_running);
  EXPECT_FALSE(page.pending_flash_port);
  EXPECT_EQ(page.error, "Cannot read " + fifo.string() + ": Not a regular file (named pipe)");
}

TEST_F(ManualPage, NoFlashStartsWhileAnotherUpdateRuns) {
  ManualFirmwarePage page = ready_page();
  page.selected_file = 0;
  // Stands in for another update. With the flag taken, request_flash returns without queuing a
  // load.
  ASSERT_TRUE(FIRMWARE_UPDATE_RUNNING.try_set());
  request_flash(page);
  EXPECT_TRUE(queued.empty());
  EXPECT_FALSE(page.load_running);
  FIRMWARE_UPDATE_RUNNING.clear();

  // The shell refuses a flash the poll asked for: the notice shows and the
  // preparation ends.
  page.pending_flash_port = TORLU;
  set_manual_status(page, "Another firmware update is already running.");
  EXPECT_EQ(page.error, "Another firmware update is already running.");
  EXPECT_FALSE(page.pending_flash_port);
  EXPECT_EQ(page.status, "Choose the USB device and firmware to install.");
}

TEST(FirmwareTypeWarning, NamesAgainstPorts) {
  // Product 9209 is shared by two models, so for it even a fitting name yields a warning; 920B
  // names one model.
  const UsbSerialPort mtorlu{"/dev/cu.a", "usb:1", 0x1B4F, 0x9209};
  const UsbSerialPort torlu{"/dev/cu.a", "usb:1", 0x1B4F, 0x920B};
  const UsbSerialPort leonardo{"/dev/cu.a", "usb:1", 0x2341, 0x8036};
  const std::string unmatched = "could not be reliably matched";
  struct Case {
    UsbSerialPort port;
    const char* name;
    std::optional<std::string> warning;  // a part of it
  };
  // Case is ignored, and the model must end at a separator: Torlu-2.1.hex and torlu.hex match,
  // torlux.hex does not, and torlu without .hex does not either. mtorlu_hr is recognised as a
  // model of its own and not cut down to mtorlu.
  const Case cases[] = {
      {torlu, "Torlu-2.1.hex", std::nullopt},
      {torlu, "torlu.hex", std::nullopt},
      {torlu, "torlux.hex", "matched for torlux.hex. Confirm compatibility before flashing."},
      {torlu, "hesto_1.0.hex",
       "The selected device identifies as torlu, but the firmware filename indicates hesto. "
       "Flashing different firmware may prevent the device from working."},
      {torlu, "mtorlu_hr_1.0.hex",
       "identifies as torlu, but the firmware filename indicates "
       "mtorlu_hr."},
      {mtorlu, "mtorlu_1.0.hex",
       "The selected device may be mTorlu or mTorlu HR; its exact model cannot be verified from "
       "this port. Confirm that mtorlu_1.0.hex matches the device before flashing."},
      {mtorlu, "MTORLU_HR_1.0.hex", "Confirm that MTORLU_HR_1.0.hex matches"},
      {leonardo, "torlu.hex",
       "The device and firmware type could not be reliably matched for torlu.hex. Confirm "
       "compatibility before flashing."},
      {torlu, "torlu", unmatched},
  };
  for (const auto& c : cases) {
    auto warning = firmware_type_warning(c.port, c.name);
    if (!c.warning) {
      EXPECT_FALSE(warning) << c.name << ": " << warning.value_or("");
      continue;
    }
    ASSERT_TRUE(warning) << c.name;
    EXPECT_NE(warning->find(*c.warning), std::string::npos) << c.name << ": " << *warning;
  }
}

TEST_F(ManualPage, ChosenFirmwareAndPaths) {
  ManualFirmwarePage page = ready_page();
  EXPECT_FALSE(firmware_chosen(page));
  page.selected_file = 5;
  EXPECT_FALSE(firmware_chosen(page)) << "an index past the list";
  page.selected_file = 1;
  EXPECT_EQ(chosen_firmware_name(page), "torlu-2.1.hex");
  page.local_file = true;
  page.path_text = "   ";
  EXPECT_FALSE(firmware_chosen(page));
  page.path_text = " \"/a/b/hesto_1.0.hex\"\t";
  EXPECT_TRUE(firmware_chosen(page));
  EXPECT_EQ(chosen_firmware_name(page), "hesto_1.0.hex");
  // A trailing slash is skipped, so the last named part counts; the root alone has no name.
  page.path_text = "/a/b/";
  EXPECT_EQ(chosen_firmware_name(page), "b");
  page.path_text = "/";
  EXPECT_EQ(chosen_firmware_name(page), "");
  // 0xFF cannot occur in UTF-8. The name is given with the replacement character U+FFFD instead,
  // whose UTF-8 bytes are EF BF BD.
  page.path_text = "/a/\xFF.hex";
  EXPECT_EQ(chosen_firmware_name(page), "\xEF\xBF\xBD.hex");
}

TEST_F(ManualPage, BrowseFillsThePathOrShowsTheChooserError) {
  ManualFirmwarePage page = make(true);
  page.path_text = "/old.hex";
  browse_for_hex(page);
  EXPECT_EQ(page.path_text, "/old.hex") << "cancelled";
  // The chosen path is kept as it is, with its trailing blank. The chooser is asked directly, not
  // through a queued job, so the result is there without run_jobs.
  chooser = std::optional<std::string>("/new dir/x.hex ");
  browse_for_hex(page);
  EXPECT_EQ(page.path_text, "/new dir/x.hex ");
  chooser = fail("The file picker failed. Paste the firmware path into the field.");
  browse_for_hex(page);
  EXPECT_EQ(page.error, "The file picker failed. Paste the firmware path into the field.");
  EXPECT_EQ(prompts, std::vector<std::string>(3, "Select the firmware HEX file"));
}

// --- The flash job ---

class ManualFlash : public ManualPage {
 protected:
  // Starts a flash of TORLU as the shell does, runs it and returns what the
  // job sent; the page has not applied it yet.
  std::vector<ManualFirmwareEvent> flash(ManualFirmwarePage& page,
                                         std::vector<Receiver<Signal>> releases = {}) {
    // The caller takes the flag before the flash is spawned and the job gives it back, on failure
    // too. Without this order two flashes could start side by side.
    EXPECT_TRUE(FIRMWARE_UPDATE_RUNNING.try_set());
    spawn_manual_flash(page, ManualFlashRequest{TORLU, firmware("torlu.hex")}, std::move(releases));
    EXPECT_TRUE(page.flash_running);
    EXPECT_EQ(page.status, "Releasing this device's settings connection…");
    run_jobs();
    EXPECT_FALSE(FIRMWARE_UPDATE_RUNNING.is_set()) << "the job clears the flag";
    return drain(page);
  }

  // Uses EXPECT with early returns, because ASSERT cannot be used in a function that returns a
  // value. The result is copied, so the events can still be sent on to the page.
  static TextResult result_of(const std::vector<ManualFirmwareEvent>& events) {
    EXPECT_FALSE(events.empty());
    if (events.empty()) return std::unexpected("nothing sent");
    const auto* flashed = std::get_if<manual_event::Flashed>(&events.back());
    EXPECT_TRUE(flashed) << "Flashed comes last";
    if (!flashed) return std::unexpected("no result");
    return flashed->result;
  }
};

TEST_F(ManualFlash, ReturnedDeviceEndsTheWatchWithItsPort) {
  ManualFirmwarePage page = ready_page();
  // Same socket, vendor and product under a new path, as a board may come back after its reset.
  // The result must name the new path.
  UsbSerialPort back = TORLU;
  back.path = "/dev/cu.usbmodem14103";
  // Each scan has its own answer: the check before the flash, then the bootloader at the socket,
  // then an empty bus, then the application. Only the fourth ends the watch, hence scans is 4.
  scripted_scans = {std::vector<UsbSerialPort>{TORLU, OTHER},  // the re-check
                    std::vector<UsbSerialPort>{BOOTLOADER, OTHER}, std::vector<UsbSerialPort>{},
                    std::vector<UsbSerialPort>{back, OTHER}};
  auto [ack_tx, ack_rx] = make_channel<Signal>();
  // Answered in advance, so the wait for the release ends at once.
  ack_tx.send(Signal{});
  std::vector<Receiver<Signal>> releases;
  releases.push_back(std::move(ack_rx));
  const auto requests = repaint.requests();
  auto events = flash(page, std::move(releases));

  EXPECT_EQ(flashed_socket->location, "usb:00141000");
  EXPECT_EQ(flashed_socket->vendor, 0x1B4F);
  EXPECT_EQ(flashed_socket->product, 0x920B);
  EXPECT_EQ(flashed_bytes, 128u);
  ASSERT_EQ(events.size(), 3u);
  const auto& writing = std::get<manual_event::Progress>(events[0]);
  EXPECT_EQ(writing.stage, "Writing firmware");
  const auto& waiting = std::get<manual_event::Progress>(events[1]);
  EXPECT_EQ(waiting.stage, "Flash readback verified · waiting for the device to return");
  EXPECT_FLOAT_EQ(waiting.fraction, 0.97f);
  EXPECT_EQ(result_of(events),
            "Flash readback verified. Device returned on /dev/cu.usbmodem14103 (USB 1B4F:920B).");
  EXPECT_EQ(repaint.requests() - requests, 3u) << "one repaint per message";
  EXPECT_EQ(scans, 4);

  for (auto& e : events) page.jobs.tx.send(std::move(e));
  poll_manual_firmware_page(page);
  EXPECT_FALSE(page.flash_running);
  EXPECT_EQ(page.progress, 1.0f);
  EXPECT_EQ(page.status,
            "Flash readback verified. Device returned on /dev/cu.usbmodem14103 (USB 1B4F:920B).");
}

TEST_F(ManualFlash, Outcomes) {
  // Same socket as BOOTLOADER under another path, which makes the socket ambiguous.
  UsbSerialPort twin = BOOTLOADER;
  twin.path = "/dev/cu.twin";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    TextResult result;
  };
  const Case cases[] = {
      {"returns at once", [] {},
       "Flash readback verified. Device returned on /dev/cu.usbmodem14101 (USB 1B4F:920B)."},
      {"bootloader stays",
       [&] {
         // The first scan lets the check before the flash pass; each later scan gets ports, here
         // the bootloader, until the watch gives up.
         scripted_scans = {std::vector<UsbSerialPort>{TORLU}};
         ports = std::vector<UsbSerialPort>{BOOTLOADER};
       },
       "Flash readback verified. The application has not returned as a USB serial device; "
       "reconnect it at the same USB socket."},
      {"port changed", [&] { ports = std::vector<UsbSerialPort>{OTHER}; },
       std::unexpected(
           "Selected USB port changed. Rescan and explicitly select the device again.")},
      {"re-check fails", [&] { ports = fail("Cannot list USB serial ports"); },
       std::unexpected("Cannot list USB serial ports")},
      {"flash fails",
       [&] { flash_result = fail(Error("Bootloader did not appear").caused_by(Error("timeout"))); },
       std::unexpected("Bootloader did not appear: timeout")},
      {"return scan fails",
       [&] {
         scripted_scans = {std::vector<UsbSerialPort>{TORLU}};
         ports = fail("registry gone");
       },
       std::unexpected(
           "Flash readback passed, but USB reconnection could not be confirmed: registry gone")},
      {"two ports at the socket",
       [&] {
         scripted_scans = {std::vector<UsbSerialPort>{TORLU}};
         ports = std::vector<UsbSerialPort>{BOOTLOADER, twin};
       },
       std::unexpected("Flash readback passed, but USB reconnection could not be confirmed: "
                       "Multiple serial interfaces match the selected USB socket; update stopped")},
      {"unexpected failure", [&] { flash_throws = true; },
       std::unexpected("Firmware worker stopped unexpectedly. Reset the same device and retry.")},
  };
  for (const auto& c : cases) {
    // The cases share one fixture, so the answers are reset before each page is made; arrange then
    // changes what its case needs.
    ports = std::vector<UsbSerialPort>{TORLU, OTHER};
    scripted_scans.clear();
    flash_result = BOOTLOADER;
    flash_throws = false;
    ManualFirmwarePage page = ready_page();
    c.arrange();
    const auto started = clock.now();
    auto events = flash(page);
    EXPECT_EQ(result_of(events), c.result) << c.name;
    if (std::string(c.name) == "bootloader stays") {
      // Measured on the fake clock, so the test itself need not take ten seconds.
      EXPECT_GE(clock.now() - started, 10s) << "watched for ten seconds";
    }

    // Only the Flashed event is sent on. The progress events would overwrite the 0.5 planted here,
    // and the check that a failure leaves the progress alone would prove nothing.
    page.progress = 0.5f;
    for (auto& e : events)
      if (std::holds_alternative<manual_event::Flashed>(e)) page.jobs.tx.send(std::move(e));
    poll_manual_firmware_page(page);
    EXPECT_FALSE(page.flash_running) << c.name;
    if (!c.result) {
      EXPECT_EQ(page.error, c.result.error()) << c.name;
      EXPECT_EQ(page.status, "Update stopped. Reset the same device, rescan ports and retry.");
      EXPECT_EQ(page.progress, 0.5f) << "progress stays";
    }
  }
}

TEST_F(ManualFlash, UnansweredReleasesStopTheFlashBeforeThePortIsTouched) {
  const std::string prefix =
      "Settings connection did not release; reconnect the device and retry: ";
  {
    ManualFirmwarePage page = ready_page();
    // The sender stays in scope until the block ends, so the channel is open but silent and the
    // wait runs into release_timeout.
    auto [ack_tx, ack_rx] = make_channel<Signal>();  // never answered
    std::vector<Receiver<Signal>> releases;
    releases.push_back(std::move(ack_rx));
    auto events = flash(page, std::move(releases));
    EXPECT_EQ(result_of(events), std::unexpected(prefix + "timed out waiting on channel"));
  }
  {
    ManualFirmwarePage page = ready_page();
    std::vector<Receiver<Signal>> releases;
    auto [first_tx, first_rx] = make_channel<Signal>();
    first_tx.send(Signal{});
    releases.push_back(std::move(first_rx));
    // Only the receiver is kept. The sender dies with the temporary pair at the end of this
    // statement, so the wait finds a closed channel. The first release was answered, which shows
    // that the worker goes on to wait for the second.
    releases.push_back(make_channel<Signal>().second);  // its worker is gone
    auto events = flash(page, std::move(releases));
    EXPECT_EQ(result_of(events),
              std::unexpected(prefix + "channel is empty and sending half is closed"));
  }
  EXPECT_FALSE(flashed_socket);
  // Not even the port check before the flash has run: the releases come first.
  EXPECT_EQ(scans, 0);
}

// The whole flash through the real port scan, serial layer and bootloader
// client, against a simulated board that comes back as its application.
TEST(ManualFlashWorld, WritesTheBoardAndSeesTheApplicationReturn) {
  sim::FlashWorld world({});
  // The board moves on whenever someone looks at the bus.
  world.registry().on_listing([] { (void)hid_host()->enumerate(); });
  Result<std::vector<UsbSerialPort>> listed = list_serial_ports();
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 1u);
  const UsbSerialPort application = listed->front();
  EXPECT_EQ(application.path, world.application_path());

  ManualJobs jobs;
  jobs.clock = &world.clock();
  // Runs the job inside spawn, so spawn_manual_flash returns when the flash is over and the flag
  // is clear again. list_ports keeps its default, so the page does its own scanning here.
  jobs.spawn = [](std::function<void()> job) { job(); };
  jobs.flash_recovery_image = [&world](std::span<const std::uint8_t> image, const UsbSocket& socket,
                                       ProgressSink& sink) {
    return flash_recovery_image(image, socket, sink, world.flash_options());
  };
  // The demo flag keeps the catalog check from being started; the flash is spawned directly and is
  // not held back by it.
  ManualFirmwarePage page = new_manual_firmware_page(RepaintHandle::create(), true, jobs);
  PreparedFirmware image = firmware("torlu.hex");
  ASSERT_TRUE(FIRMWARE_UPDATE_RUNNING.try_set());
  spawn_manual_flash(page, ManualFlashRequest{application, image}, {});
  EXPECT_FALSE(FIRMWARE_UPDATE_RUNNING.is_set());
  poll_manual_firmware_page(page);

  // The text after << is evaluated only when the check fails, which is just when error holds a
  // value.
  EXPECT_FALSE(page.error) << *page.error;
  EXPECT_EQ(page.status, "Flash readback verified. Device returned on " + world.application_path() +
                             " (USB 1B4F:9210).");
  EXPECT_EQ(page.progress, 1.0f);
  auto written = world.bootloader().application();
  // std::equal reads 128 bytes from written, so the length has to be checked first.
  ASSERT_GE(written.size(), 128u);
  EXPECT_TRUE(std::equal(image.image.begin(), image.image.end(), written.begin()));
  EXPECT_TRUE(world.bootloader().exited());
}

TEST(ManualPageThreads, AScanOnItsOwnThreadReachesThePoll) {
  ManualJobs jobs;
  jobs.list_ports = []() -> Result<std::vector<UsbSerialPort>> {
    return std::vector<UsbSerialPort>{TORLU};
  };
  RepaintHandle repaint = RepaintHandle::create();
  ManualFirmwarePage page = new_manual_firmware_page(repaint, true, jobs);
  request_port_rescan(page);
  // The scan runs on another thread, and its result reaches the page through the poll. Up to 400
  // rounds of 5 ms give it about two seconds; the loop ends sooner once scan_running clears.
  for (int i = 0; i < 400 && page.scan_running; ++i) {
    std::this_thread::sleep_for(5ms);
    poll_manual_firmware_page(page);
  }
  EXPECT_FALSE(page.scan_running);
  EXPECT_EQ(page.ports, std::vector<UsbSerialPort>{TORLU});
  EXPECT_GE(repaint.requests(), 1u);
}

// --- What the page shows ---

TEST(PortLabel, BoardNames) {
  struct Case {
    std::uint16_t vendor, product;
    const char* label;
  };
  // The label depends on vendor and product together: 9206 is a known board under 1B4F and a plain
  // USB serial device under 2A03. Ids are printed as four upper-case hex digits, so 0x0036 becomes
  // 0036.
  const Case cases[] = {
      {0x1B4F, 0x9206, "/dev/cu.x · SparkFun Pro Micro application · 1B4F:9206"},
      {0x2A03, 0x8036, "/dev/cu.x · Arduino Leonardo · 2A03:8036"},
      {0x2341, 0x8037, "/dev/cu.x · Arduino Micro · 2341:8037"},
      {0x2341, 0x0036, "/dev/cu.x · Possible Caterina bootloader · 2341:0036"},
      {0x1B4F, 0x9205, "/dev/cu.x · Possible Caterina bootloader · 1B4F:9205"},
      {0x1B4F, 0x9209, "/dev/cu.x · mTorlu / mTorlu HR · 1B4F:9209"},
      {0x1B4F, 0x920D, "/dev/cu.x · Hesto · 1B4F:920D"},
      {0x1B4F, 0x9210, "/dev/cu.x · USB serial device · 1B4F:9210"},
      {0x2A03, 0x9206, "/dev/cu.x · USB serial device · 2A03:9206"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(port_label(UsbSerialPort{"/dev/cu.x", "usb:1", c.vendor, c.product}), c.label);
}

TEST_F(ManualPage, ViewOfADemoPage) {
  ManualFirmwarePage page = make(true);
  const ManualPageView view = manual_page_view(page, false);
  EXPECT_EQ(view.catalog, ManualPageView::CatalogLine::None);
  EXPECT_FALSE(view.controls);
  EXPECT_FALSE(view.no_ports_notice);
  EXPECT_FALSE(view.flash_enabled);
  EXPECT_EQ(view.readiness, "Offline demo · flashing is disabled.");
  EXPECT_EQ(view.port_text, "Choose a USB serial port…");
  EXPECT_EQ(view.firmware_text, "Choose firmware…");
}

TEST_F(ManualPage, ViewReadinessAndTheFlashButton) {
  ManualFirmwarePage page = ready_page();
  page.selected_port.reset();
  struct Step {
    std::function<void()> change;
    bool update_running;
    bool flash_enabled;
    const char* readiness;
  };
  // The steps build on each other and must run in this order, counted from 0: step 1 selects the
  // port, step 3 needs the local choice of step 2, and step 5 turns the path into a mismatch while
  // the port stays.
  const Step steps[] = {
      {[] {}, false, false, "Select a USB serial port to enable flashing."},
      {[&] { page.selected_port = TORLU; }, false, false, "Select firmware to enable flashing."},
      {[&] {
         page.local_file = true;
         page.path_text = "   ";
       },
       false, false, "Select firmware to enable flashing."},
      {[&] { page.path_text = "/x/torlu.hex"; }, false, true,
       "Flashing replaces the firmware on the selected device."},
      {[] {}, true, false, "Another firmware update is running."},
      {[&] {
         page.path_text = "/x/hesto.hex";  // not a Torlu file: the type check asks
         request_flash(page);
       },
       false, false, "Flashing replaces the firmware on the selected device."},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    steps[i].change();
    const ManualPageView view = manual_page_view(page, steps[i].update_running);
    EXPECT_EQ(view.flash_enabled, steps[i].flash_enabled) << i;
    EXPECT_EQ(view.readiness, steps[i].readiness) << i;
  }
  const ManualPageView view = manual_page_view(page, false);
  EXPECT_EQ(view.firmware_text, "Local HEX file…");
  EXPECT_TRUE(view.local_selected);
  EXPECT_FALSE(view.file_selected);
  EXPECT_EQ(view.port_selected, 0u);
  EXPECT_FALSE(view.retry_enabled) << "a catalog check could take the warned-of file away";
  page.type_warning.reset();
  EXPECT_TRUE(manual_page_view(page, false).retry_enabled);
  page.scan_running = true;
  EXPECT_TRUE(manual_page_view(page, false).retry_enabled) << "a port scan leaves it alone";
}

// Ports are rescanned every second while the page has been opened; a scan
// that finds what the last one found must leave the frame as it was, or the
// window shows a new frame twice a second while nothing happens.
TEST_F(ManualPage, ARescanThatFindsTheSamePortsChangesNothingOnScreen) {
  testing::PageFrames frames;
  ManualFirmwarePage page = make();
  run_jobs();
  poll_manual_firmware_page(page);
  ASSERT_EQ(page.catalog_status.kind, CatalogStatus::Kind::Failed) << "Retry connection shows";
  page.auto_rescan = true;
  auto draw = [&] { manual_firmware_card(page, 900); };
  // Polls, draws and fingerprints one frame. The draw data belongs to the frame just drawn, so it
  // is read before the next one begins.
  auto shown = [&] {
    poll_manual_firmware_page(page);
    frames.frame(draw);
    return frame_fingerprint(*ImGui::GetDrawData(), {});
  };
  for (bool none_found : {false, true}) {
    ports = none_found ? std::vector<UsbSerialPort>{} : std::vector<UsbSerialPort>{TORLU, OTHER};
    clock.advance(1s);
    poll_manual_firmware_page(page);
    run_jobs();
    // Drawn once and thrown away, so that layout settling in the first frame after a change does
    // not count as a difference.
    shown();
    const std::uint64_t settled = shown();
    for (int second = 0; second < 3; ++second) {
      // The second that has passed makes the poll inside shown() start a scan, which is why the
      // first comparison is made while it runs.
      clock.advance(1s);
      EXPECT_EQ(shown(), settled) << "while the scan runs";
      EXPECT_TRUE(page.scan_running);
      run_jobs();
      EXPECT_EQ(shown(), settled) << "once it found the same ports";
      EXPECT_FALSE(page.scan_running);
    }
  }
}

TEST(ProgressBar, FillAndLabel) {
  const Rect bar{{100, 50}, {600, 72}};  // 500 × 22: inner 496 × 18
  EXPECT_TRUE(progress_fill_mesh(bar, 0.0f, 0).indices.empty());
  EXPECT_EQ(progress_percent(0.0f), "0%");
  EXPECT_EQ(progress_percent(0.125f), "12%") << "ties to even";
  EXPECT_EQ(progress_percent(1.0f), "100%");

  // A started bar is a dot as wide as the bar is high.
  ProgressMesh dot = progress_fill_mesh(bar, 0.01f, 0);
  // One per cent of 496 is about 5 pixels, less than the inner height, so the width is raised to
  // 18: from 102 to 120. There are at least 97 columns of two positions.
  ASSERT_GE(dot.positions.size(), 2u * 97);
  EXPECT_FLOAT_EQ(dot.positions.front().x, 102);
  EXPECT_FLOAT_EQ(dot.positions.back().x, 102 + 18);
  // Positions come in pairs, top then bottom. With 97 columns there are 194 of them, and index 96
  // is the top of column 48, the middle one.
  const ImVec2 middle_top = dot.positions[dot.positions.size() / 2 - 1];
  EXPECT_NEAR(middle_top.y, 52, 0.2);
  EXPECT_NEAR(dot.positions.front().y, 52 + 9, 0.01) << "the round end closes";

  ProgressMesh full = progress_fill_mesh(bar, 1.0f, 0);
  EXPECT_FLOAT_EQ(full.positions.back().x, 598);
  // Two neighbouring columns form a quad of two triangles, six indices; the last column starts
  // none.
  EXPECT_EQ(full.indices.size(), (full.positions.size() / 2 - 1) * 6);
  EXPECT_EQ(progress_fill_mesh(bar, 7.0f, 0).positions.back().x, 598) << "clamped";

  EXPECT_EQ(progress_wave_colour(0), rgb(113, 77, 194));
  EXPECT_EQ(progress_wave_colour(1), rgb(56, 165, 197));
  EXPECT_EQ(progress_wave_colour(2), rgb(67, 207, 168));
}

TEST_F(ManualPage, AFrameShowsThePageAndItsButtonsWork) {
  testing::PageFrames frames;
  ManualFirmwarePage page = ready_page();
  UsbSerialPort hostile = OTHER;
  // A path with a printf conversion and with ##, which ImGui cuts from labels. Both must appear on
  // screen as they stand, so the text may not be used as a format or as a bare label.
  hostile.path = "/dev/cu.%s##x";
  page.ports = {TORLU, hostile};
  page.selected_port = hostile;
  page.selected_file = 1;
  page.error = "Notice %n ##y";
  auto draw = [&] { manual_firmware_card(page, 900); };
  frames.frame(draw);
  const std::string& texts = frames.texts();
  for (const char* expected :
       {"Quendrel connected · Firmware download verified", "USB serial port", "Firmware",
        "/dev/cu.%s##x · Arduino Leonardo · 2341:8036", "torlu-2.1.hex", "Rescan ports",
        "Flash firmware", "Flashing replaces the firmware on the selected device.",
        "Choose the USB device and firmware to install.", "0%", "Notice %n ##y"})
    EXPECT_NE(texts.find(expected), std::string::npos) << expected << "\n" << texts;

  // Flash firmware on a Leonardo port with a Torlu file: the type check asks.
  auto button = frames.find_colour(im_color(rgb(170, 65, 74)));
  ASSERT_TRUE(button);
  frames.click(*button, draw);
  ASSERT_TRUE(page.type_warning);
  frames.frame(draw);
  ImGuiWindow* warning = ImGui::FindWindowByName("Check firmware type");
  ASSERT_TRUE(warning && warning->Active);
  testing::HeadlessUi ui;
  ui.frame(draw);  // a new window shows from its second frame
  const std::string painted = ui.frame(draw);
  EXPECT_TRUE(testing::drew(painted, "could not be reliably matched for")) << painted;
  EXPECT_TRUE(testing::drew(painted, "Flash anyway"));
}

}  // namespace
}  // namespace vexa

namespace vexa {
namespace {

// Buttons are found by their fill. These values have to follow the page's own colours, or the
// clicks find no target.
const ImU32 PLAIN_BUTTON = im_color(premultiplied(14, 19, 29, 77));
const ImU32 FLASH_BUTTON = im_color(rgb(170, 65, 74));

// The last shape of the frame in `colour`: the type-check window draws after
// the page, and its last plain button is "Flash anyway".
std::optional<ImVec2> last_colour(const testing::PageFrames& frames, ImU32 colour) {
  std::optional<ImVec2> last;
  // find_colour takes the number of the match; the first number without one ends the loop, and the
  // match before it is the last.
  for (int i = 0;; ++i) {
    auto found = frames.find_colour(colour, i);
    if (!found) return last;
    last = found;
  }
}

// A page on which the user chose the catalog's mystery.hex for a Torlu port,
// after once typing a local path; the first download check of the catalog
// failed, so "Retry connection" shows.
class TypeCheck : public ManualPage {
 protected:
  ManualFirmwarePage chosen_page() {
    catalog = std::vector<File>{file("mystery.hex")};
    // Makes the probe download fail, which leaves mystery.hex in the list and shows the retry
    // button. The failure is removed after the poll so that the later download succeeds.
    hex_failures["mystery.hex"] = "Firmware download SHA-256 does not match the catalog";
    ManualFirmwarePage page = make();
    run_jobs();
    poll_manual_firmware_page(page);
    hex_failures.clear();
    EXPECT_EQ(page.catalog_status.kind, CatalogStatus::Kind::Failed);
    page.ports = {TORLU};
    page.selected_port = TORLU;
    // A leftover path that would fit the port. local_file stays false, so the catalog file counts,
    // and local_paths shows whether the old path is ever read.
    page.path_text = "/old/torlu_2.0.hex";
    page.selected_file = 0;
    return page;
  }

  // Clicks "Flash firmware" and waits for the window to show.
  void open_type_check(testing::PageFrames& frames, ManualFirmwarePage& page,
                       const testing::PageFrames::Draw& draw) {
    frames.frame(draw);
    auto flash = frames.find_colour(FLASH_BUTTON);
    ASSERT_TRUE(flash);
    frames.click(*flash, draw);
    ASSERT_TRUE(page.type_warning);
    frames.frame(draw);
  }

  void flash_anyway(testing::PageFrames& frames, const testing::PageFrames::Draw& draw) {
    auto anyway = last_colour(frames, PLAIN_BUTTON);
    ASSERT_TRUE(anyway);
    frames.click(*anyway, draw);
  }
};

TEST_F(TypeCheck, WhileItIsOpenTheCatalogStaysAndTheConfirmedFileIsFlashed) {
  testing::PageFrames frames;
  ManualFirmwarePage page = chosen_page();
  auto draw = [&] { manual_firmware_card(page, 900); };
  frames.frame(draw);
  // The spot is kept and clicked again once the window is open.
  auto retry = frames.find_colour(PLAIN_BUTTON);  // the first plain button on the page
  ASSERT_TRUE(retry);
  open_type_check(frames, page, draw);
  EXPECT_NE(page.type_warning->text.find("could not be reliably matched for mystery.hex"),
            std::string::npos);

  frames.click(*retry, draw);
  EXPECT_FALSE(page.catalog_running) << "Retry connection is disabled while the window is open";
  EXPECT_TRUE(queued.empty());
  flash_anyway(frames, draw);
  EXPECT_FALSE(page.type_warning);
  run_jobs();
  EXPECT_EQ(downloads.back(), "mystery.hex");
  EXPECT_TRUE(local_paths.empty()) << "the old local path is never read";
  auto request = poll_manual_firmware_page(page);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->firmware.name, "mystery.hex");
  EXPECT_EQ(request->port, TORLU);
}

TEST_F(TypeCheck, FlashAnywayFlashesNothingOnceTheConfirmedSourceIsGone) {
  testing::PageFrames frames;
  ManualFirmwarePage page = chosen_page();
  auto draw = [&] { manual_firmware_card(page, 900); };

  // A catalog check the user started just before is still running when the
  // window opens; it fails and takes the list and the selection with it.
  frames.frame(draw);
  auto retry = frames.find_colour(PLAIN_BUTTON);
  ASSERT_TRUE(retry);
  frames.click(*retry, draw);
  ASSERT_TRUE(page.catalog_running);
  // Set after the click and before run_jobs: the queued check reads the answer when it runs, so it
  // fails while the window is open.
  catalog = fail("Cannot reach Quendrel; try again or load a local release");
  open_type_check(frames, page, draw);
  run_jobs();
  poll_manual_firmware_page(page);
  EXPECT_TRUE(page.catalog_files.empty());
  frames.frame(draw);
  flash_anyway(frames, draw);
  EXPECT_FALSE(page.type_warning);
  EXPECT_TRUE(queued.empty()) << "nothing is loaded";
  EXPECT_FALSE(page.load_running);
  EXPECT_FALSE(page.pending_flash_port);
  EXPECT_EQ(page.status,
            "The catalog no longer lists mystery.hex; nothing was flashed. Choose the firmware "
            "again.");

  // A local file for the Torlu port whose port goes while the window is open.
  page.local_file = true;
  page.path_text = "/new/hesto_1.0.hex";
  open_type_check(frames, page, draw);
  // TORLU is missing from this scan, so the selection goes while the warning is still open.
  // Confirming must then load nothing.
  ports = std::vector<UsbSerialPort>{OTHER};
  request_port_rescan(page);
  run_jobs();
  poll_manual_firmware_page(page);
  EXPECT_FALSE(page.selected_port);
  frames.frame(draw);
  flash_anyway(frames, draw);
  EXPECT_TRUE(queued.empty());
  EXPECT_TRUE(local_paths.empty());
  EXPECT_FALSE(page.pending_flash_port);
  EXPECT_EQ(page.status,
            "The chosen USB serial port is gone; nothing was flashed. Choose the port again.");
}

// The window covers the page: its fill is the opaque pop-up fill, and its
// text breaks only between words, so a file name stays whole where it fits.
TEST_F(TypeCheck, TheWindowIsOpaqueAndKeepsFileNamesWhole) {
  ManualFirmwarePage page = ready_page();
  page.selected_port = OTHER;  // no model to expect: every name is warned of
  page.local_file = true;
  testing::HeadlessUi ui;
  auto draw = [&] {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({1220, 900});
    ImGui::Begin("##page", nullptr, ImGuiWindowFlags_NoDecoration);
    manual_firmware_card(page, 900);
    ImGui::End();
  };
  // Names of 7 to 39 characters shift the line break a little each time, so that names of many
  // lengths meet the end of a line.
  for (std::string name = "bad.hex"; name.size() < 40; name.insert(0, "x")) {
    page.path_text = "/tmp/" + name;
    request_flash(page);
    ASSERT_TRUE(page.type_warning) << name;
    ui.frame(draw);  // a new window shows from its second frame
    const std::string painted = ui.frame(draw);
    std::string lines_joined = painted;
    // A break between words becomes a blank again, while a break inside the name would leave a
    // blank in it and the search would miss.
    std::replace(lines_joined.begin(), lines_joined.end(), '\n', ' ');
    EXPECT_TRUE(testing::drew(lines_joined, " " + name + ". Confirm")) << painted;

    ImGuiWindow* window = ImGui::FindWindowByName("Check firmware type");
    ASSERT_TRUE(window && window->Active);
    const ImVector<ImDrawVert>& vertices = window->DrawList->VtxBuffer;
    ASSERT_FALSE(vertices.empty());
    EXPECT_EQ(vertices[0].col, im_color(rgb(24, 31, 41))) << "the window's fill comes first";
    // Closes the warning, so that the next name is judged by a fresh request.
    cancel_flash(page);
  }
}

}  // namespace
}  // namespace vexa
