/*
 * Takes the firmware panel through checks, downloads and installs with scripted services, then
 * tests the card's view model, the drawn card and the file chooser. In the fixture a started job
 * is only queued: run_jobs() runs it, and poll_firmware_panel() then brings its messages into the
 * panel. An install has one more step, in which request_install() takes the shared update flag and
 * handle_update_release() delivers the worker's answer before the flash job is queued. Two tests
 * run the install on a simulated board instead. The drawing tests find buttons by fill colour and
 * position, so they depend on the card's colours and layout.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "firmware/panel.h"
#include "platform/file_chooser.h"
#include "support/fifo.h"
#include "support/flash_world.h"
#include "support/page_frames.h"
#include "support/temp_dir.h"
#include "tabs/context.h"
#include "ui/firmware_card.h"
#include "ui/style.h"
#include "ui/widgets.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;

// Family, model and hardware are those of the one board profile the card offers jobs for; a test
// that wants a refusal changes one of them.
DeviceIdentity board(std::string firmware = "1.3") {
  DeviceIdentity id;
  id.manufacturer = "Quendrel";
  id.product = "mTorlu HR";
  id.family = "mtorlu_hr";
  id.firmware = std::move(firmware);
  id.model = 1;
  id.hardware = 0;
  return id;
}

// The release counts as already validated, so its digest is mere filling and is not computed from
// the image. The label names 1.4.0 whatever version is passed.
ValidatedRelease release(std::string version = "1.4.0") {
  ValidatedRelease r;
  r.metadata.family = "mtorlu_hr";
  r.metadata.version = std::move(version);
  r.metadata.sha256 = std::string(64, 'a');
  r.image.assign(256, 0xFF);
  r.label = "Quendrel · mtorlu_hr-1.4.0.hex";
  return r;
}

// The location string equals the fixture's default look-up result, and both ids equal those of
// DEVICE. The tests on a returning device depend on that match.
const UsbSocket SOCKET{"usb:00140000", 0x1B4F, 0x9206};
const DeviceEntry DEVICE{"DevSrvsID:100", "mTorlu HR", "Quendrel", 0x1B4F, 0x9206, 1};
// The same board after an update, under another path. The path is what lets a test tell the
// returned device from the one it began with.
const DeviceEntry BACK{"DevSrvsID:200", "mTorlu HR", "Quendrel", 0x1B4F, 0x9206, 1};

ReleaseEntry entry(std::string version) {
  return {version,
          {"mtorlu_hr-" + version + ".hex", std::string(64, 'b')},
          {"mtorlu_hr-" + version + ".json", std::string(64, 'c')}};
}

// A panel whose jobs run when the test says so, against scripted services.
struct PanelFixture : ::testing::Test {
  // Time moves only through advance(), so the time-out can be tested at its exact limit without
  // waiting.
  ManualClock clock;
  // Shared by every panel the fixture makes, as one update at a time is allowed among all devices.
  UpdateFlag flag;
  RepaintHandle repaint = RepaintHandle::create();
  std::vector<std::function<void()>> pending;  // spawned job bodies
  FirmwareServices services;

  // The services read these results when a job's body runs, not when make() is called, so a test
  // may change them up to run_jobs().
  Result<std::vector<ReleaseEntry>> releases = std::vector<ReleaseEntry>{entry("1.4.0")};
  Result<ValidatedRelease> validated = release();
  Result<std::string> saved = std::string("/home/u/Downloads/mtorlu_hr-1.4.0.hex");
  Result<UsbSocket> socket = SOCKET;
  std::function<Result<DeviceEntry>(ProgressSink&)> flash = [](ProgressSink& sink) {
    sink.report("Writing firmware", 0.5f);
    return Result<DeviceEntry>(BACK);
  };
  // By default the look-up succeeds and finds no device, so a failed install leaves the panel
  // without one.
  Result<std::optional<DeviceEntry>> at_socket = std::optional<DeviceEntry>();
  Result<std::string> location = std::string("usb:00140000");
  // Holds the calls in order. The look-ups of a device at the socket and of a device's location
  // are not recorded.
  std::vector<std::string> calls;

  // The scripted functions capture the fixture and not the panel, so the panel can be returned and
  // moved freely. To change a service on a panel that exists, a test sets panel.services.
  FirmwarePanel make() {
    services.list_releases = [this](const DeviceIdentity&) {
      calls.push_back("list");
      return releases;
    };
    services.prepare_catalog = [this](const ReleaseEntry& e, const DeviceIdentity&) {
      calls.push_back("prepare " + e.version);
      return validated;
    };
    services.save_release = [this](const ReleaseEntry& e, const DeviceIdentity&) {
      calls.push_back("save " + e.version);
      return saved;
    };
    services.load_local = [this](const std::string& path, const DeviceIdentity&) {
      calls.push_back("local " + path);
      return validated;
    };
    services.resolve_socket = [this](const DeviceEntry&) {
      calls.push_back("socket");
      return socket;
    };
    services.flash = [this](const ValidatedRelease&, const UsbSocket&, const DeviceIdentity&,
                            ProgressSink& sink) {
      calls.push_back("flash");
      return flash(sink);
    };
    services.interface_at_socket = [this](const UsbSocket&) { return at_socket; };
    services.socket_location = [this](std::string_view) { return location; };
    // Only stores the body. A test can therefore look at the panel while a job is under way, or
    // run two jobs in the wrong order.
    services.spawn = [this](std::function<void()> body) { pending.push_back(std::move(body)); };
    services.update_running = &flag;
    SessionContext context;
    context.repaint = repaint;
    context.clock = &clock;
    return new_firmware_panel(context, services);
  }

  void run_jobs() {
    // The list is moved out first, so a body that spawns another job adds to the emptied list and
    // not to the one being walked. That new job waits for the next call.
    auto bodies = std::move(pending);
    pending.clear();
    for (auto& body : bodies) body();
  }

  // A panel holding a release validated for DEVICE.
  FirmwarePanel ready_panel() {
    FirmwarePanel panel = make();
    // Goes through the real check and does not fill in the panel by hand. The last argument asks
    // for a check and not for a save.
    start_catalog_release(panel, entry("1.4.0"), board(), DEVICE, false);
    run_jobs();
    poll_firmware_panel(panel);
    // Drops the calls of this preparation, so a test sees only those it causes itself.
    calls.clear();
    return panel;
  }
};

// --- Jobs and their results ---

TEST_F(PanelFixture, ReleaseChecksEndInTheListOrTheNotice) {
  // A successful check sets a status even for an empty list. A failed one sets the notice and
  // leaves the status at "checking", so the notice is what shows how it ended.
  struct Case {
    const char* name;
    Result<std::vector<ReleaseEntry>> result;
    std::size_t count;
    std::string status;
    std::optional<std::string> notice;
  } cases[] = {
      {"found", std::vector<ReleaseEntry>{entry("1.5.0"), entry("1.4.0")}, 2, STATUS_FOUND, {}},
      {"none", std::vector<ReleaseEntry>{}, 0, STATUS_NONE_FOUND, {}},
      {"failed", std::unexpected(Error("HTTP 503").context("Cannot reach Quendrel")), 0,
       STATUS_CHECKING, "Cannot reach Quendrel: HTTP 503"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    releases = c.result;
    FirmwarePanel panel = make();
    panel.selected = 1;
    // Planted to show that starting a check already drops it, before any answer is in.
    panel.prepared = PreparedInstall{release(), SOCKET, board()};
    start_update_check(panel, board());
    EXPECT_TRUE(panel.job_running);
    EXPECT_FALSE(panel.prepared) << "a new check drops the checked release";
    EXPECT_EQ(panel.status, STATUS_CHECKING);
    const auto before = repaint.requests();
    run_jobs();
    // The job asks for one repaint with its result; without it the page might not poll until some
    // other event wakes it.
    EXPECT_EQ(repaint.requests(), before + 1);
    // Polling returns a device only when an install or an adoption hands one back.
    EXPECT_FALSE(poll_firmware_panel(panel));
    EXPECT_FALSE(panel.job_running);
    EXPECT_EQ(panel.releases.size(), c.count);
    // An answer moves the selection back to the first release, also when the list is empty. A
    // failure leaves it at 1.
    EXPECT_EQ(panel.selected, c.notice ? 1u : 0u);
    EXPECT_EQ(panel.status, c.status);
    EXPECT_EQ(panel.notice, c.notice);
  }
}

TEST_F(PanelFixture, CatalogAndLocalReleasesAreCheckedForThisDeviceAndSocket) {
  struct Case {
    const char* name;
    // The set-up gets the fixture as an argument, which keeps the table free of captures.
    std::function<void(PanelFixture&)> setup;
    std::optional<DeviceEntry> device;
    bool local;
    std::optional<std::string> notice;
    std::vector<std::string> calls;
  } cases[] = {
      {"catalog", [](PanelFixture&) {}, DEVICE, false, {}, {"prepare 1.4.0", "socket"}},
      {"local", [](PanelFixture&) {}, DEVICE, true, {}, {"local /tmp/r/release.json", "socket"}},
      {"no device",
       [](PanelFixture&) {},
       std::nullopt,
       false,
       DEVICE_UNAVAILABLE,
       {"prepare 1.4.0"}},
      {"bad release",
       [](PanelFixture& f) {
         f.validated = std::unexpected(Error("Release is for another board"));
       },
       DEVICE,
       true,
       "Release is for another board",
       {"local /tmp/r/release.json"}},
      {"socket",
       [](PanelFixture& f) {
         f.socket = std::unexpected(Error("no serial port").context("USB socket not found"));
       },
       DEVICE,
       false,
       "USB socket not found: no serial port",
       {"prepare 1.4.0", "socket"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripted results are set back in every round, as a case's set-up may have replaced them
    // by an error.
    validated = release();
    socket = SOCKET;
    calls.clear();
    c.setup(*this);
    FirmwarePanel panel = make();
    // Set to show that the permission ends with a new check: consent to one older release must not
    // carry over to the next.
    panel.allow_older = true;
    // The path has spaces, quotes and a tab around it, as pasted text may. The recorded call shows
    // that it is cut before it is used.
    panel.manifest_path = "  \"/tmp/r/release.json\"\t";
    if (c.local)
      start_local_release(panel, board(), c.device);
    else
      start_catalog_release(panel, entry("1.4.0"), board(), c.device, false);
    EXPECT_EQ(panel.status, c.local ? STATUS_CHECKING_LOCAL : STATUS_DOWNLOADING);
    run_jobs();
    poll_firmware_panel(panel);
    EXPECT_FALSE(panel.job_running);
    // The release is checked first, and the socket is looked up only if that succeeded and a
    // device is present. Without a device the release is still prepared, and then the job stops.
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(panel.notice, c.notice);
    if (c.notice) {
      EXPECT_FALSE(panel.prepared);
      continue;
    }
    ASSERT_TRUE(panel.prepared);
    // The release is kept together with the socket and the identity it was checked for, so the
    // later install aims at that one board.
    EXPECT_EQ(*panel.prepared, (PreparedInstall{release(), SOCKET, board()}));
    EXPECT_FALSE(panel.allow_older);
    EXPECT_EQ(panel.status, STATUS_READY);
  }
}

TEST_F(PanelFixture, SavingReportsThePathOrThatTheDownloadDidNotFinish) {
  FirmwarePanel panel = make();
  // The last argument asks for a save. No device is given, and none is needed, since the file only
  // goes to the Downloads folder.
  start_catalog_release(panel, entry("1.4.0"), board(), std::nullopt, true);
  run_jobs();
  poll_firmware_panel(panel);
  EXPECT_EQ(calls, std::vector<std::string>{"save 1.4.0"});
  EXPECT_EQ(panel.status, "Verified firmware saved to /home/u/Downloads/mtorlu_hr-1.4.0.hex.");
  EXPECT_FALSE(panel.notice);

  // The same panel is used again: a failed save has a status of its own, and the notice carries
  // the reason.
  saved = std::unexpected(Error("Downloads folder is missing"));
  start_catalog_release(panel, entry("1.4.0"), board(), std::nullopt, true);
  run_jobs();
  poll_firmware_panel(panel);
  EXPECT_EQ(panel.status, STATUS_SAVE_FAILED);
  EXPECT_EQ(panel.notice, "Downloads folder is missing");
}

TEST_F(PanelFixture, AJobThatThrowsStillSendsItsResult) {
  FirmwarePanel panel = make();
  services.list_releases = [](const DeviceIdentity&) -> Result<std::vector<ReleaseEntry>> {
    // The exception has to be caught inside the job. If it got out, run_jobs() would fail the test
    // here; if it were swallowed, job_running would stay set and block the card.
    throw std::runtime_error("bad_alloc");
  };
  // Set on the panel, since the panel was made before the fixture's service was changed.
  panel.services.list_releases = services.list_releases;
  start_update_check(panel, board());
  run_jobs();
  poll_firmware_panel(panel);
  EXPECT_FALSE(panel.job_running);
  EXPECT_EQ(panel.notice, "Firmware job failed: bad_alloc");
}

TEST_F(PanelFixture, AReplacedJobsMessagesAreDropped) {
  FirmwarePanel panel = make();
  start_update_check(panel, board());
  releases = std::vector<ReleaseEntry>{};
  // A second check may start while the first is unfinished, and takes its place.
  start_update_check(panel, board());
  ASSERT_EQ(pending.size(), 2u);
  pending[1]();  // the current job answers first: nothing found
  // The scripted list is read when a body runs, so only the old job sees 9.9.0. If its message
  // still counted, this release would show up in the panel.
  releases = std::vector<ReleaseEntry>{entry("9.9.0")};
  pending[0]();  // the old job's list never arrives
  pending.clear();
  poll_firmware_panel(panel);
  EXPECT_TRUE(panel.releases.empty());
  EXPECT_EQ(panel.status, STATUS_NONE_FOUND);
}

// White space goes first and quotes second, while spaces inside the path stay. A pair of quotes
// with nothing between them gives an empty path.
TEST(ManifestPath, SpacesThenQuotesAreCut) {
  EXPECT_EQ(trimmed_manifest_path("  \"/a b/r.json\" "), "/a b/r.json");
  EXPECT_EQ(trimmed_manifest_path("/a/r.json"), "/a/r.json");
  EXPECT_EQ(trimmed_manifest_path("   "), "");
  EXPECT_EQ(trimmed_manifest_path("\"\""), "");
}

// --- Install protocol ---

TEST_F(PanelFixture, AnInstallWaitsForTheWorkerThenRunsToTheReturnedDevice) {
  FirmwarePanel panel = ready_panel();
  panel.notice = "old";
  EXPECT_TRUE(request_install(panel)) << "the page must ask the worker to release the device";
  EXPECT_TRUE(flag.is_set());
  // released is set with the request and not with the answer, so it alone does not mean that the
  // worker has let go; awaiting_release tells the two apart.
  EXPECT_TRUE(panel.awaiting_release && panel.installing && panel.released);
  EXPECT_EQ(panel.release_requested_at, clock.now());
  EXPECT_EQ(panel.status, STATUS_PREPARING);
  EXPECT_FALSE(panel.notice);

  EXPECT_FALSE(request_install(panel)) << "a second request while the flag is held does nothing";
  // Just under the limit of five seconds, so polling must not end the wait yet.
  clock.advance(4900ms);
  EXPECT_FALSE(poll_firmware_panel(panel));
  EXPECT_TRUE(panel.awaiting_release);
  // No text means that the worker has released the device; a text would be the reason for its
  // refusal.
  handle_update_release(panel, std::nullopt);
  EXPECT_FALSE(panel.awaiting_release || panel.release_requested_at);
  // The flash job exists only from here on, so nothing writes to the board while the worker still
  // holds it.
  ASSERT_EQ(pending.size(), 1u);

  flash = [](ProgressSink& sink) {
    sink.report("Writing firmware", 0.4f);
    sink.report("Verifying firmware", 0.8f);
    return Result<DeviceEntry>(BACK);
  };
  const auto before = repaint.requests();
  run_jobs();
  // Three repaints: one for each of the two progress reports and one for the result.
  EXPECT_EQ(repaint.requests(), before + 3);
  EXPECT_FALSE(flag.is_set()) << "the install job clears the flag when it ends";
  auto returned = poll_firmware_panel(panel);
  EXPECT_EQ(returned, BACK);
  EXPECT_EQ(panel.status, STATUS_COMPLETE);
  EXPECT_FLOAT_EQ(panel.progress, 1.0f);
  EXPECT_FALSE(panel.installing || panel.released || panel.prepared);
  EXPECT_FALSE(poll_firmware_panel(panel)) << "handed over once";
}

// Both ends must clear the wait, the install state and the flag. A flag left set would keep every
// later install from starting.
TEST_F(PanelFixture, ARequestEndsInIdleWhenRefusedOrUnanswered) {
  FirmwarePanel refused = ready_panel();
  ASSERT_TRUE(request_install(refused));
  handle_update_release(refused, std::string("Save the settings first"));
  EXPECT_FALSE(refused.awaiting_release || refused.installing || refused.released);
  EXPECT_EQ(refused.notice, "Save the settings first");
  EXPECT_FALSE(flag.is_set());
  // A refusal queues no job, so the device is not touched.
  EXPECT_TRUE(pending.empty());

  // This request uses the same flag, so it can succeed only because the refusal gave it back.
  FirmwarePanel silent = ready_panel();
  ASSERT_TRUE(request_install(silent));
  // The limit itself still belongs to the wait: at exactly 5 s the request stands, and at 5.1 s it
  // is given up.
  clock.advance(5s);
  poll_firmware_panel(silent);
  EXPECT_TRUE(silent.awaiting_release) << "5 s and no more is not yet a time-out";
  clock.advance(100ms);
  poll_firmware_panel(silent);
  EXPECT_FALSE(silent.awaiting_release || silent.installing || silent.released ||
               silent.release_requested_at);
  EXPECT_EQ(silent.notice, NOTICE_RELEASE_TIMEOUT);
  EXPECT_FALSE(flag.is_set());
  handle_update_release(silent, std::nullopt);  // too late: dropped
  EXPECT_TRUE(pending.empty());
  EXPECT_FALSE(silent.installing);
}

TEST_F(PanelFixture, AnInstallWithoutACheckedReleaseStopsAndFreesTheFlag) {
  FirmwarePanel panel = make();
  // The request itself succeeds without a checked release. The lack is noticed once the device has
  // been released, and then the flag must be freed again, as no job will run to do it.
  ASSERT_TRUE(request_install(panel));
  handle_update_release(panel, std::nullopt);
  EXPECT_EQ(panel.notice, NOTICE_RELOAD);
  EXPECT_FALSE(panel.installing || panel.released || panel.awaiting_release);
  EXPECT_FALSE(flag.is_set());
  EXPECT_TRUE(pending.empty());
}

TEST_F(PanelFixture, AFailedInstallHandsBackADeviceFoundAtTheSocket) {
  flash = [](ProgressSink&) { return Result<DeviceEntry>(fail("Flash verification failed")); };
  // After a failure the job looks at the socket. A device found there is handed back like one from
  // a good install, so the session can go on with it, while the notice tells what went wrong.
  at_socket = std::optional<DeviceEntry>(BACK);
  FirmwarePanel panel = ready_panel();
  ASSERT_TRUE(request_install(panel));
  handle_update_release(panel, std::nullopt);
  run_jobs();
  EXPECT_EQ(poll_firmware_panel(panel), BACK);
  EXPECT_EQ(panel.notice, "Flash verification failed");
  EXPECT_EQ(panel.status, STATUS_ATTENTION);
  EXPECT_FALSE(panel.released || panel.installing);
  EXPECT_TRUE(panel.prepared) << "kept for another try";
  EXPECT_FALSE(flag.is_set());
}

TEST_F(PanelFixture, AFailedInstallWithoutTheDeviceStaysReleasedAndRetriesDirectly) {
  flash = [](ProgressSink&) { return Result<DeviceEntry>(fail("Bootloader did not appear")); };
  // A failed look-up is treated as an empty socket, and its own text does not replace the reason
  // for the failed install.
  at_socket = std::unexpected(Error("registry failed"));  // counts as none
  FirmwarePanel panel = ready_panel();
  ASSERT_TRUE(request_install(panel));
  handle_update_release(panel, std::nullopt);
  run_jobs();
  EXPECT_FALSE(poll_firmware_panel(panel));
  // No device came back, so the session has none to give up. This is what lets the next try skip
  // the request to the worker.
  EXPECT_TRUE(panel.released);
  EXPECT_FALSE(panel.installing);
  EXPECT_FALSE(flag.is_set());

  flash = [](ProgressSink&) { return Result<DeviceEntry>(BACK); };
  // False has another meaning here than for a held flag: the install has begun, but the page has
  // nothing to ask for, since the device is released already.
  EXPECT_FALSE(request_install(panel)) << "no release request the second time";
  EXPECT_FALSE(panel.awaiting_release || panel.release_requested_at);
  EXPECT_TRUE(panel.installing);
  run_jobs();
  EXPECT_EQ(poll_firmware_panel(panel), BACK);
  EXPECT_EQ(calls, (std::vector<std::string>{"flash", "flash"}));
}

// Adoption takes a panel that is released and not installing, a device with the same USB ids, and
// a successful look-up that gives the same location. The checks before and during the install show
// the first condition, and the table the others.
TEST_F(PanelFixture, OnlyTheTargetSocketsDeviceIsAdoptedAfterAFailure) {
  struct Case {
    const char* name;
    DeviceEntry device;
    Result<std::string> location;
    bool adopted;
  } cases[] = {
      {"same socket", BACK, std::string("usb:00140000"), true},
      {"other socket", BACK, std::string("usb:00130000"), false},
      {"other product",
       {"DevSrvsID:3", "Other", "Quendrel", 0x1B4F, 0x9207, 1},
       std::string("usb:00140000"),
       false},
      {"look-up failed", BACK, std::unexpected(Error("gone")), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    flash = [](ProgressSink&) { return Result<DeviceEntry>(fail("Device did not return")); };
    // Nothing is found at the socket after the failed flash, so the panel stays released and a
    // device that appears later can be matched.
    at_socket = std::optional<DeviceEntry>();
    location = c.location;
    FirmwarePanel panel = ready_panel();
    EXPECT_FALSE(match_returned_device(panel, c.device)) << "not released: no adoption";
    ASSERT_TRUE(request_install(panel));
    handle_update_release(panel, std::nullopt);
    EXPECT_FALSE(match_returned_device(panel, c.device)) << "installing: no adoption";
    run_jobs();
    poll_firmware_panel(panel);
    ASSERT_TRUE(panel.released);
    // The match only says whether the device is the expected one. The device itself comes out of
    // the next poll, the same way as after an install.
    EXPECT_EQ(match_returned_device(panel, c.device), c.adopted);
    if (!c.adopted) continue;
    EXPECT_EQ(panel.status, STATUS_RECONNECTED);
    EXPECT_EQ(poll_firmware_panel(panel), c.device);
    EXPECT_FALSE(panel.released);
  }
}

// Neither a consent nor a refusal has an effect when no request is open, or a stray answer could
// start an install nobody asked for.
TEST_F(PanelFixture, AnUnansweredReleaseRequestIsIgnored) {
  FirmwarePanel panel = ready_panel();
  handle_update_release(panel, std::nullopt);
  handle_update_release(panel, std::string("refused"));
  EXPECT_TRUE(pending.empty());
  EXPECT_FALSE(panel.installing || panel.notice);
}

TEST_F(PanelFixture, AnInstallThatThrowsStillEndsAndFreesTheFlag) {
  // Thrown inside the job, where the flag is held. It must be freed on this way out too, or no
  // device could be updated until the program is restarted.
  flash = [](ProgressSink&) -> Result<DeviceEntry> { throw std::runtime_error("boom"); };
  FirmwarePanel panel = ready_panel();
  ASSERT_TRUE(request_install(panel));
  handle_update_release(panel, std::nullopt);
  run_jobs();
  poll_firmware_panel(panel);
  EXPECT_EQ(panel.notice, "Firmware job failed: boom");
  EXPECT_FALSE(panel.installing);
  EXPECT_FALSE(flag.is_set());
}

TEST_F(PanelFixture, AnInstallOnItsOwnThreadReportsInOrder) {
  FirmwarePanel panel = ready_panel();
  // Real threads replace the queue here, so the messages cross from the job to the polling side as
  // they do in use.
  panel.services.spawn = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
  flash = [](ProgressSink& sink) {
    sink.report("Writing firmware", 0.3f);
    sink.report("Verifying firmware", 0.9f);
    return Result<DeviceEntry>(BACK);
  };
  ASSERT_TRUE(request_install(panel));
  handle_update_release(panel, std::nullopt);
  std::optional<DeviceEntry> returned;
  std::vector<float> seen;
  // Bounds the test if the result never comes; the comparison after the loop then fails.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!returned && std::chrono::steady_clock::now() < deadline) {
    returned = poll_firmware_panel(panel);
    // Notes the progress whenever it changes. One poll may take in several reports, so values can
    // be missing from the list, and only their order is checked.
    if (panel.installing && (seen.empty() || seen.back() != panel.progress))
      seen.push_back(panel.progress);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(returned, BACK);
  EXPECT_EQ(panel.status, STATUS_COMPLETE);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // The flag is cleared after the last message; give the thread its moment.
  while (flag.is_set() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(flag.is_set());
}

// --- The install against a simulated board ---

struct WorldInstall {
  // Declared before the panel and so destroyed after it, because the panel's flash options are
  // taken from this world.
  sim::FlashWorld world;
  UpdateFlag flag;
  FirmwarePanel panel;

  // No flash service is set, so the panel runs its own flash routine, which reaches the simulated
  // board through flash_options.
  explicit WorldInstall(sim::FlashWorldOptions options) : world(std::move(options)) {
    FirmwareServices services;
    services.update_running = &flag;
    services.flash_options = world.flash_options();
    // The body runs inside the call that spawns it, so the install is over when
    // handle_update_release() returns.
    services.spawn = [](std::function<void()> body) { body(); };  // the install runs to its end
    SessionContext context;
    panel = new_firmware_panel(context, services);
    ValidatedRelease r = release("1.4");
    // A value other than the 0xFF that release() fills in, so that written bytes can be told from
    // filling.
    r.image.assign(256, 0x5A);
    panel.prepared = PreparedInstall{r, world.socket(), world.identity_before()};
  }

  std::optional<DeviceEntry> run() {
    EXPECT_TRUE(request_install(panel));
    handle_update_release(panel, std::nullopt);
    // Can be checked before polling, since the job frees the flag itself and does not leave that
    // to the panel.
    EXPECT_FALSE(flag.is_set());
    return poll_firmware_panel(panel);
  }
};

TEST(PanelInstall, WritesVerifiesAndHandsTheReturnedBoardToTheSession) {
  WorldInstall install({});
  auto returned = install.run();
  ASSERT_TRUE(returned) << install.panel.notice.value_or("");
  EXPECT_EQ(returned->path, sim::BOARD_HID_PATH);
  EXPECT_EQ(install.panel.status, STATUS_COMPLETE);
  EXPECT_FLOAT_EQ(install.panel.progress, 1.0f);
  EXPECT_FALSE(install.panel.notice || install.panel.prepared || install.panel.released);
  auto written = install.world.bootloader().application();
  // The board's application area may be larger than the image; only the first 256 bytes are
  // compared with it.
  ASSERT_GE(written.size(), 256u);
  EXPECT_EQ(written[0], 0x5A);
  EXPECT_EQ(written[255], 0x5A);
}

TEST(PanelInstall, ABoardThatNeverReturnsLeavesThePanelReleased) {
  sim::FlashWorldOptions options;
  // Without a return time the simulated board stays away after the update, so the install has to
  // end by itself with an error.
  options.return_after = std::nullopt;
  WorldInstall install(options);
  EXPECT_FALSE(install.run());
  EXPECT_TRUE(install.panel.released);
  EXPECT_FALSE(install.panel.installing);
  EXPECT_TRUE(install.panel.notice);
  EXPECT_EQ(install.panel.status, STATUS_ATTENTION);
  EXPECT_TRUE(install.panel.prepared) << "kept for the retry";
}

// --- Card view model ---

TEST(FirmwareCardView, OnlyTheOneBoardProfileOffersJobs) {
  struct Case {
    const char* name;
    DeviceIdentity identity;
    bool demo;
    std::optional<std::string> warning;
  };
  // Each copy differs from the accepted board in one property, so each refusal has one cause. The
  // family counts in its exact case here.
  DeviceIdentity upper = board(), model2 = board(), hw1 = board();
  upper.family = "MTORLU_HR";
  model2.model = 2;
  hw1.hardware = 1;
  Case cases[] = {{"board", board(), false, {}},
                  {"demo", board(), true, DEMO_FIRMWARE_WARNING},
                  {"upper case", upper, false, NO_PROFILE_WARNING},
                  {"model 2", model2, false, NO_PROFILE_WARNING},
                  {"hardware 1", hw1, false, NO_PROFILE_WARNING}};
  SessionContext context;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FirmwarePanel panel = new_firmware_panel(context);
    // Loading a local release needs a path as well, so one is set to make the warning the only
    // thing that can turn it off.
    panel.manifest_path = "/r.json";
    // The three flags after the identity say that the settings are saved, that this is a demo
    // device, and that another device is updating.
    auto view = firmware_card_view(panel, c.identity, true, c.demo, false);
    EXPECT_EQ(view.warning ? std::optional<std::string>(*view.warning) : std::nullopt, c.warning);
    EXPECT_EQ(view.can_act, !c.warning);
    EXPECT_EQ(view.load_enabled, !c.warning);
  }
  FirmwarePanel busy = new_firmware_panel(context);
  // A path of spaces counts as none, although nothing else stands in the way of a load.
  busy.manifest_path = "   ";
  EXPECT_FALSE(firmware_card_view(busy, board(), true, false, false).load_enabled);
  // Each state alone is enough to stop new jobs, so they are set one at a time and cleared again.
  for (bool* flag : {&busy.job_running, &busy.installing, &busy.released}) {
    *flag = true;
    EXPECT_FALSE(firmware_card_view(busy, board(), true, false, false).can_act);
    *flag = false;
  }
}

// Missing parts count as zero: 1.3.0 is not older than 1.3, but 1.3 is older than 1.3.1. Parts are
// numbers, so 9.9 is older than 10.0. A release whose version cannot be read counts as older and
// so needs consent, while a device version that cannot be read makes no release older.
TEST(FirmwareCardView, OlderReleases) {
  struct Case {
    const char* device;
    const char* release;
    bool older;
  } cases[] = {{"1.3", "1.2.0", true},   {"1.3", "1.3.0", false}, {"1.3", "1.4", false},
               {"1.3", "1.3.1", false},  {"1.3.1", "1.3", true},  {"1.3", "beta", true},
               {"custom", "0.1", false}, {"10.0", "9.9", true}};
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " vs " + c.release);
    EXPECT_EQ(release_is_older(c.device, c.release), c.older);
  }
}

TEST(FirmwareCardView, TheInstallButtonsGuards) {
  SessionContext context;
  FirmwarePanel panel = new_firmware_panel(context);
  // The board runs 1.3 and the release is 1.2.0, so every other guard is open and only the age
  // holds the install back.
  panel.prepared = PreparedInstall{release("1.2.0"), SOCKET, board("1.3")};
  auto view = firmware_card_view(panel, board("1.3"), true, false, false);
  ASSERT_TRUE(view.ready);
  EXPECT_EQ(view.ready->title, "Ready: 1.3 → 1.2.0");
  EXPECT_EQ(view.ready->facts, "Family, board, SHA-256 and HEX checked · 256 bytes");
  EXPECT_EQ(view.ready->socket, "Selected USB socket: usb:00140000");
  EXPECT_EQ(view.ready->install_text, "Install version 1.2.0");
  EXPECT_TRUE(view.ready->older);
  EXPECT_FALSE(view.ready->install_enabled) << "older, not allowed yet";
  panel.allow_older = true;
  EXPECT_TRUE(firmware_card_view(panel, board("1.3"), true, false, false).ready->install_enabled);

  // A newer release removes the age guard, which leaves the unsaved settings as the one reason for
  // the disabled button below.
  panel.prepared->release = release("1.4.0");
  view = firmware_card_view(panel, board("1.3"), false, false, false);
  EXPECT_TRUE(view.ready->wait_warning);
  EXPECT_FALSE(view.ready->install_enabled) << "unsaved settings";

  panel.released = true;
  panel.notice = "Bootloader did not appear";
  view = firmware_card_view(panel, board("1.3"), false, false, false);
  EXPECT_EQ(view.ready->install_text, "Retry firmware installation");
  // The settings are still unsaved in this call, yet the retry is open: the device has been
  // released already, so the guard no longer applies.
  EXPECT_TRUE(view.ready->install_enabled);
  EXPECT_FALSE(view.ready->wait_warning);
  EXPECT_TRUE(view.recovery_hint);

  // Even a retry has to wait for another device's update, and that update's progress is not drawn
  // on this card.
  view = firmware_card_view(panel, board("1.3"), true, false, true);
  EXPECT_FALSE(view.ready->install_enabled) << "another device is updating";
  EXPECT_TRUE(view.another_updating);
  EXPECT_FALSE(view.progress_bar);

  // The update flag is also set while this panel itself installs, so installing decides whether
  // the card speaks of another device.
  panel.installing = true;
  view = firmware_card_view(panel, board("1.3"), true, false, true);
  EXPECT_FALSE(view.another_updating) << "the updating device shows its own progress";
  EXPECT_TRUE(view.progress_bar && view.spinner);
  EXPECT_FALSE(view.ready->install_enabled);
  EXPECT_FALSE(firmware_card_view(panel, board("1.3"), true, true, false).ready->install_enabled);
}

// --- Drawn card ---

TEST_F(PanelFixture, TheCardDrawsItsStateAndStartsOneJobPerClick) {
  testing::PageFrames frames({900, 900});
  FirmwarePanel panel = make();
  panel.releases = {entry("1.5.0"), entry("1.4.0")};
  panel.selected = 1;
  DeviceIdentity identity = board("%s 1.3");  // a device text is never a format
  bool asked = false;
  // Keeps the answer of the latest frame only, which is enough here because no install is clicked.
  auto draw = [&] { asked = firmware_update_card(860, panel, DEVICE, identity, true, false); };
  frames.frame(draw);
  const std::string& texts = frames.texts();
  for (const char* text :
       {"Firmware update", "Installed version", "%s 1.3", "mtorlu_hr", "Quendrel",
        "Check for updates", "Version 1.4.0", "Download and check firmware",
        "Save verified HEX to Downloads", "Install from a local release", STATUS_START}) {
    EXPECT_NE(texts.find(text), std::string::npos) << text;
  }
  // Drawing alone must not ask for the device.
  EXPECT_FALSE(asked);

  // In that fill the release picker comes first, then "Download and check firmware".
  auto download = frames.find_colour(im_color(premultiplied(14, 19, 29, 77)), 1);
  ASSERT_TRUE(download);
  frames.click(*download, draw);
  // The queue holds the job without running it, so one entry means that the click started one job
  // and was not taken twice.
  EXPECT_EQ(pending.size(), 1u) << "one job, and not a save";
  EXPECT_TRUE(panel.job_running);
  EXPECT_EQ(panel.status, STATUS_DOWNLOADING);
  run_jobs();
  // A check ends with the socket look-up, while a save would have been recorded as "save 1.4.0".
  EXPECT_EQ(calls, (std::vector<std::string>{"prepare 1.4.0", "socket"}));
  poll_firmware_panel(panel);

  // Taken by hand to stand for another panel's install. This panel is not installing, so the card
  // has to show the line about another device.
  ASSERT_TRUE(flag.try_set());  // another device installs
  frames.frame(draw);
  EXPECT_NE(frames.texts().find("Ready: %s 1.3 → 1.4.0"), std::string::npos);
  EXPECT_NE(frames.texts().find("Install version 1.4.0"), std::string::npos);
  EXPECT_NE(frames.texts().find(ANOTHER_DEVICE_UPDATING), std::string::npos);
  EXPECT_NE(frames.texts().find(STATUS_READY), std::string::npos);
}

TEST_F(PanelFixture, TheInstallClickAsksThePageForTheRelease) {
  testing::PageFrames frames({900, 1400});
  FirmwarePanel panel = ready_panel();
  bool asked = false;
  auto draw = [&] {
    // A click is spread over several frames and the request is reported in one of them, so a yes
    // from any frame is kept.
    bool a = firmware_update_card(860, panel, DEVICE, board(), true, false);
    asked = asked || a;
  };
  frames.frame(draw);
  // The install button is the second primary button, after "Check for updates".
  auto install = frames.find_colour(im_color(premultiplied(12, 47, 46, 118)), 1);
  ASSERT_TRUE(install);
  frames.click(*install, draw);
  EXPECT_TRUE(asked);
  // The page is asked and the panel waits: the click alone starts no flash job.
  EXPECT_TRUE(panel.awaiting_release);
  EXPECT_TRUE(flag.is_set());
}

// The line above "Ready: …" is the content's: it ends where the card's right
// margin begins, as every other line of the card does.
TEST_F(PanelFixture, TheLineAboveTheReadyReleaseEndsAtTheContentWidth) {
  testing::PageFrames frames({900, 1400});
  FirmwarePanel panel = ready_panel();
  float left = 0;
  auto draw = [&] {
    // Read inside the frame and before the card is drawn, as the cursor has moved on afterwards.
    left = ImGui::GetCursorScreenPos().x;
    draw_card(860, [&] { firmware_update_card(860, panel, DEVICE, board(), true, false); });
  };
  frames.frame(draw);
  // The card's margin is 21 on each side, 42 in all, so its content is 818 wide and ends 839 to
  // the right of the card's left edge.
  const float content_left = left + 21, content_right = content_left + 860 - 42;
  std::vector<ImRect> lines;
  for (const auto& shape : testing::painted_shapes(im_color(palette::faint_stroke)))
    if (shape.bounds.GetHeight() <= 4 && shape.bounds.GetWidth() > 100)
      lines.push_back(shape.bounds);
  // The filter above takes flat and long shapes in the stroke's colour. Exactly one may remain, or
  // the edges below could belong to some other line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NEAR(lines[0].Min.x, content_left, 1);
  EXPECT_NEAR(lines[0].Max.x, content_right, 1);
}

// The manifest path is the panel's own text, however long: typing into the
// field edits all of it.
TEST_F(PanelFixture, AManifestPathLongerThanAnyFixedBufferStaysWhole) {
  testing::PageFrames frames({900, 900});
  FirmwarePanel panel = make();
  // The path is 5000 characters long, the slash included.
  const std::string path = "/" + std::string(4999, 'm');
  panel.manifest_path = path;
  auto draw = [&] { firmware_update_card(860, panel, DEVICE, board(), true, false); };
  frames.frame(draw);
  auto local = frames.find_colour(im_color(premultiplied(14, 19, 29, 77)));  // its header
  ASSERT_TRUE(local);
  // Opens the section, since the path field is drawn only then and could not be found before.
  frames.click(*local, draw);
  auto field = frames.find_colour(im_color(theme::sunken_fill));  // the path field
  ASSERT_TRUE(field);
  frames.click(*field, draw);
  // The path holds no "Z", so the typed letter can be found and taken out again wherever the text
  // cursor stood.
  ImGui::GetIO().AddInputCharacter('Z');
  frames.frame(draw);
  ASSERT_EQ(panel.manifest_path.size(), path.size() + 1);
  std::string typed = panel.manifest_path;
  typed.erase(typed.find('Z'), 1);
  EXPECT_EQ(typed, path);
}

// The card's open headers belong to its session: a new session shown in the
// same place (a tab made again after a manual flash) starts with them closed.
TEST_F(PanelFixture, ReleaseDetailsOpenPerSessionNotPerPlace) {
  testing::PageFrames frames({900, 1400});
  // Both panels hold the same release, so nothing but the session can make their headers differ.
  FirmwarePanel first = ready_panel();
  FirmwarePanel second = ready_panel();
  // The same drawing code shows either panel at the same place, where state kept by position alone
  // would be shared between them.
  FirmwarePanel* shown = &first;
  auto draw = [&] { firmware_update_card(860, *shown, DEVICE, board(), true, false); };
  const std::string details = "Selected USB socket: usb:00140000";
  frames.frame(draw);
  EXPECT_EQ(frames.texts().find(details), std::string::npos) << "closed at first";
  // After "Install from a local release" comes the header "Release details".
  auto header = frames.find_colour(im_color(premultiplied(14, 19, 29, 77)), 1);
  ASSERT_TRUE(header);
  frames.click(*header, draw);
  EXPECT_NE(frames.texts().find(details), std::string::npos);

  // Only the panel changes here, with no click in between, so an open header would have to come
  // from the first session.
  shown = &second;
  frames.frame(draw);
  EXPECT_EQ(frames.texts().find(details), std::string::npos) << "a new session starts closed";
  shown = &first;
  frames.frame(draw);
  EXPECT_NE(frames.texts().find(details), std::string::npos) << "the first keeps its own";
}

// A pipe given as the manifest ends the local check at once with an error
// that names it; the card is free again.
TEST_F(PanelFixture, APipeAsTheManifestEndsTheLocalCheckAtOnce) {
  test::TempDir dir;
  const auto fifo = dir.path() / "mtorlu_hr_1.4.0.json";
  test::make_fifo(fifo);
  FirmwarePanel panel = make();
  // Replaces the scripted reader, so the file system is really asked; the socket look-up would
  // still be scripted.
  panel.services.load_local = resolved_services({}).load_local;  // the program's own reader
  panel.manifest_path = fifo.string();
  start_local_release(panel, board(), DEVICE);
  // Opening a pipe for reading normally blocks until someone opens it for writing, and here nobody
  // does. The time limit shows that the reader does not get stuck on it.
  EXPECT_TRUE(test::ends_within(2000ms, fifo, [&] { run_jobs(); }));
  poll_firmware_panel(panel);
  EXPECT_FALSE(panel.job_running);
  EXPECT_EQ(panel.notice, "Cannot read " + fifo.string() + ": Not a regular file (named pipe)");
}

// --- File chooser ---

struct ChooserTest : ::testing::Test {
  std::string dir;
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char pattern[] = "/tmp/vexa-chooser-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    dir = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
  // Each call overwrites the same file, so the script has to be used before the next one is
  // written.
  std::string script(const std::string& body) {
    std::string path = dir + "/chooser";
    // The stream is a temporary that is closed at the end of this statement, so the script is
    // complete before anything runs it.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
  }
};

TEST_F(ChooserTest, ThePathTheCancelAndAMissingChooser) {
  // The prompt arrives as one argument, untouched.
  auto chosen = choose_file("Pick $HOME; `x`", script("printf '%s\\n' \"$2\""));
  ASSERT_TRUE(chosen);
  // A shell in between would have replaced $HOME and run the text in backquotes. That both arrive
  // unchanged shows that the prompt is passed as a plain argument.
  EXPECT_EQ(*chosen, "--title=Pick $HOME; `x`");

  // Exit status 1 means that the user cancelled, which is a success without a path. Another
  // failing status, such as the 5 below, is an error.
  auto cancelled = choose_file("Pick", script("exit 1"));
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);

  auto broken = choose_file("Pick", script("exit 5"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().display(), "File chooser failed");

  // A program that cannot be found has a message of its own, apart from that of a chooser that ran
  // and failed.
  auto missing = choose_file("Pick", dir + "/no-such-chooser");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), NO_FILE_CHOOSER);
}

// The chooser ends its answer with one line feed; only that one goes, and a
// path that is not UTF-8 is refused rather than mangled.
TEST_F(ChooserTest, OneLineFeedEndsTheAnswerAndItMustBeUtf8) {
  struct Case {
    const char* printed;  // printf's format: octal escapes and \n
    // Covers all three ends: a path, an empty value for a cancelled choice, and an error.
    Result<std::optional<std::string>> answer;
  } cases[] = {
      {"/a/b.json\\n", std::optional<std::string>("/a/b.json")},
      {"/a/b.json\\n\\n", std::optional<std::string>("/a/b.json\n")},
      {"/a/b.json\\r\\n", std::optional<std::string>("/a/b.json\r")},
      {"/a/b.json \\n", std::optional<std::string>("/a/b.json ")},
      {"/a/b.json", std::optional<std::string>("/a/b.json")},
      {"\\n", std::optional<std::string>()},
      {"", std::optional<std::string>()},
      {"/a/\\377.json\\n", fail("The file path is not valid UTF-8")},
      // The ".hex" check would pass, and the open would take "/a/plainfile".
      {"/a/plainfile\\000.hex\\n", fail("The file path holds a NUL character")},
  };
  // Turns each of the three ends into text, so that one comparison serves the whole table. The
  // brackets make a trailing space or line feed visible in a failure.
  auto shown = [](const Result<std::optional<std::string>>& answer) -> std::string {
    if (!answer) return "error: " + answer.error().display();
    return *answer ? "path: [" + **answer + "]" : "cancelled";
  };
  for (const auto& c : cases) {
    // The text is printf's format inside single quotes, so the shell leaves it alone and printf
    // turns \n, \377 and \000 into the bytes meant.
    EXPECT_EQ(shown(choose_file("Pick", script(std::string("printf '") + c.printed + "'"))),
              shown(c.answer))
        << c.printed;
  }
}

// No path is longer than 64 KiB: a longer answer is refused, not cut to one,
// whether the chooser wrote it all or was stopped by the closed pipe.
TEST_F(ChooserTest, AnAnswerOver64KiBIsNoPath) {
  // 65536 is 64 KiB exactly, the longest answer that is accepted, and it is printed without a line
  // feed.
  const std::string longest(65536, 'a');
  const auto at_limit = choose_file("Pick", script("printf '%s' " + longest));
  ASSERT_TRUE(at_limit && *at_limit);
  EXPECT_EQ(**at_limit, longest);
  for (const char* body :
       {"head -c 65537 /dev/zero | tr '\\0' a", "yes /a/b.hex | head -c 1000000", "yes /a/b.hex"}) {
    // The three commands write one byte too many, a long answer that ends, and one without end.
    // The last returns only because reading stops at the limit and the pipe is closed.
    const auto answer = choose_file("Pick", script(body));
    ASSERT_FALSE(answer) << body;
    EXPECT_EQ(answer.error().display(), "The file chooser's answer is too long for a path") << body;
  }
}

}  // namespace
}  // namespace vexa
