/*
 * Runs the application headless, one frame at a time, and checks what it draws, what it keeps in
 * its state and which commands it sends to its devices. A test builds an app with make, which
 * hands it a clock moved by hand, scripted workers and a device list that the test sends itself.
 * What a test sends waits in a channel until a frame takes it in, so the order is send, draw, then
 * check. AppTest holds these parts; ManualFlashTest and KeyboardTest build on it with apps already
 * set up for flashing and for use by keys. The firmware update flag belongs to the whole process,
 * so a test that sets it has to clear it before the next one runs.
 */
#include "ui/app.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "demo/demo.h"
#include "model/utf8.h"
#include "support/fake_workers.h"
#include "support/headless_ui.h"
#include "support/offline_app.h"
#include "support/page_frames.h"
#include "ui/frame.h"
#include "ui/manual_page.h"
#include "ui/pictures.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;
using testing::drew;
using testing::FakeWorker;
using testing::FakeWorkers;
using testing::HeadlessUi;
using testing::holds;

// Fixed points used below, such as the click at {100, 60}, are meant for a layout of this size.
const ImRect WINDOW(0, 0, 1220, 900);

// Everything but path and product is the same for each entry, so tests tell devices apart by path.
// A path starting with "serial:" makes a legacy serial entry in spite of the function's name.
DeviceEntry hid(std::string path, std::string product = "Knob") {
  return DeviceEntry{std::move(path), std::move(product), "Quendrel", 0x1209, 0x0001, 1};
}

// Leaves the rest at its defaults, so there are no resources and no parameters to draw unless the
// caller adds them.
SettingsSnapshot snapshot_for(std::string product, std::uint32_t capabilities) {
  SettingsSnapshot s;
  s.identity.product = std::move(product);
  s.identity.capabilities = capabilities;
  return s;
}

// Clears the process-wide flag whatever the test does.
struct UpdateRunning {
  // Expects the flag to have been free: one left set by an earlier test fails here instead of
  // confusing the checks that follow.
  UpdateRunning() { EXPECT_TRUE(FIRMWARE_UPDATE_RUNNING.try_set()); }
  ~UpdateRunning() { FIRMWARE_UPDATE_RUNNING.clear(); }
};

// The state around one app: the channels, clock and service answers it runs on. Tests change these
// between frames and then look at the app's public fields, at the drawn text or at io.
class AppTest : public ::testing::Test {
 protected:
  // Starts from the offline services and replaces two of them. Both lambdas read the fixture's
  // fields at the time of the call, so a test can change ports or locations after the app exists.
  // Call this before sending on results.
  std::unique_ptr<App> make(bool demo, std::optional<std::string> capture = std::nullopt) {
    AppServices services = testing::offline_services(clock, workers, stop, results);
    services.list_ports = [this] { return ports; };
    // A path without an entry in locations gives an error, which is how a test makes a device's
    // socket unknown.
    services.socket_location = [this](std::string_view path) -> Result<std::string> {
      if (auto it = locations.find(std::string(path)); it != locations.end()) return it->second;
      return fail("No USB device owns this interface");
    };
    return new_app(UiContext{repaint, &ui.textures}, demo, std::move(capture), std::move(services));
  }

  // Starts from an empty WindowIo so that a request from the frame before, such as a screenshot,
  // is not mistaken for a new one. Returns the drawn texts; io then holds what the app asked of
  // the window.
  std::string frame(App& app) {
    io = WindowIo{};
    return ui.frame([&] { run_frame(app, WINDOW, io); });
  }

  // The same struct carries input in and requests out: set close_requested or screenshots in next,
  // then read cancel_close or close from io.
  std::string frame_with(App& app, WindowIo next) {
    io = std::move(next);
    return ui.frame([&] { run_frame(app, WINDOW, io); });
  }

  // The worker of a tab connects and goes idle.
  void connect(FakeWorker& worker, std::string product, std::uint32_t capabilities = 0) {
    // The true marks the session's first snapshot. Busy{false} must follow, as a new session
    // counts as busy until its worker says otherwise, and identification and captures wait for
    // that.
    worker.send(event::Snapshot{snapshot_for(std::move(product), capabilities), worker.name, true});
    worker.send(event::Busy{false});
  }

  // Keeps the order of the tabs, so comparing the result also checks where a new tab was placed.
  std::vector<std::string> tab_ids(const App& app) {
    std::vector<std::string> out;
    for (const auto& t : app.tabs.tabs) out.push_back(t.id);
    return out;
  }

  HeadlessUi ui;
  // Stands still until a test advances it, which lets the limits of three and ten seconds be
  // checked exactly.
  ManualClock clock;
  // Indexed in the order the workers were started. A worker keeps its index after its tab closes,
  // so its last commands can still be read.
  FakeWorkers workers;
  RepaintHandle repaint = RepaintHandle::create();
  // Holds a list or an error; an error stands for a failed port scan.
  Result<std::vector<UsbSerialPort>> ports = std::vector<UsbSerialPort>{};
  // From a device's path to the USB socket it is plugged into.
  std::map<std::string, std::string> locations;
  Receiver<Signal> stop;
  // The test's end of discovery: each value sent is one finished scan, either a device list or an
  // error.
  Sender<DeviceListResult> results;
  WindowIo io;
};

// The counter holds the number for the next demo tab: after demo:1 and demo:2 it is 3. A worker
// without an entry serves the demo device.
TEST_F(AppTest, ADemoRunOpensTwoDemoTabsWithoutDiscovery) {
  auto app = make(true);
  EXPECT_EQ(tab_ids(*app), (std::vector<std::string>{"demo:1", "demo:2"}));
  EXPECT_EQ(app->tabs.active, "demo:1");
  EXPECT_EQ(app->demo_counter, 3u);
  EXPECT_EQ(app->status, STATUS_DEMO);
  EXPECT_FALSE(app->discovery);
  EXPECT_FALSE(app->scan_pending);
  EXPECT_EQ(app->view, View::News);
  EXPECT_EQ(app->tabs.tabs[0].session.product, DEMO_PRODUCT);
  EXPECT_FALSE(workers[0].entry);
  EXPECT_EQ(workers[1].name, "demo:2");
  // The logo is uploaded at the size the sidebar draws it.
  EXPECT_EQ(app->logo.size().x, LOGO_SIZE);
  EXPECT_EQ(app->logo.size().y, LOGO_SIZE);
}

// Sends three lists in turn: two new devices, the same two again, and then one of them missing.
TEST_F(AppTest, DiscoveryOpensAndClosesTabs) {
  auto app = make(false);
  EXPECT_EQ(app->status, STATUS_LOOKING);
  EXPECT_TRUE(app->scan_pending);
  results.send(
      std::vector<DeviceEntry>{hid("DevSrvsID:1"), hid("serial:/dev/cu.a", "Torlu · serial")});
  frame(*app);
  EXPECT_FALSE(app->scan_pending);
  EXPECT_EQ(app->status, STATUS_SELECT);
  EXPECT_EQ(tab_ids(*app), (std::vector<std::string>{"DevSrvsID:1", "serial:/dev/cu.a"}));
  EXPECT_EQ(app->tabs.active, "DevSrvsID:1");
  EXPECT_EQ(workers[1].entry->path, "serial:/dev/cu.a");
  EXPECT_EQ(app->tabs.tabs[1].session.product, "Torlu · serial");

  // The serial device now comes with another product name, "Knob". It still counts as the same
  // device because tabs are matched by path.
  results.send(std::vector<DeviceEntry>{hid("DevSrvsID:1"), hid("serial:/dev/cu.a")});
  frame(*app);
  EXPECT_EQ(workers.size(), 2u) << "listed devices with a tab open nothing";

  // The first device is missing from this list, so its tab closes and its worker is told to close
  // the connection.
  results.send(std::vector<DeviceEntry>{hid("serial:/dev/cu.a")});
  frame(*app);
  EXPECT_EQ(tab_ids(*app), (std::vector<std::string>{"serial:/dev/cu.a"}));
  EXPECT_EQ(app->status, STATUS_UNPLUGGED);
  // The at(0) reads the first command this worker ever got, and throws, failing the test, if there
  // was none.
  EXPECT_TRUE(holds<command::Close>(workers[0].take_commands().at(0)));
}

// A device's name is arbitrary text: Cyrillic, Greek and symbols show whole
// in the sidebar and in the page header, with no replacement glyph.
TEST_F(AppTest, ADeviceNameInOtherScriptsShowsWhole) {
  // Mixes scripts and symbols in one name, so a font that lacks one of them breaks the match.
  const std::string name = "Мини™ €5 ΣΩ";
  auto app = make(false);
  results.send(std::vector<DeviceEntry>{hid("/dev/hidraw1", name)});
  frame(*app);
  ASSERT_EQ(workers.size(), 1u);
  connect(workers[0], name);
  app->view = View::Device;
  frame(*app);
  const std::string texts = frame(*app);
  std::size_t shown = 0;
  // Counts the places where the whole name occurs; each search starts one byte after the last hit.
  for (std::size_t at = texts.find(name); at != std::string::npos; at = texts.find(name, at + 1))
    ++shown;
  // One hit is the sidebar entry and one the page header. More are allowed, as the page may show
  // the name elsewhere too.
  EXPECT_GE(shown, 2u) << texts;
  EXPECT_EQ(texts.find("\uFFFD"), std::string::npos) << texts;
}

// The context goes in front of the cause, which gives the order of the expected text. The failure
// also ends the pending scan, and an empty list afterwards does not replace the message.
TEST_F(AppTest, AFailedFirstScanKeepsItsErrorAfterALaterList) {
  auto app = make(false);
  results.send(std::unexpected(Error("hid enumeration failed").context("Could not list devices")));
  frame(*app);
  EXPECT_EQ(app->status, "USB scan failed: Could not list devices: hid enumeration failed");
  EXPECT_FALSE(app->scan_pending);
  results.send(std::vector<DeviceEntry>{});
  frame(*app);
  EXPECT_EQ(app->status, "USB scan failed: Could not list devices: hid enumeration failed");
}

// The device stays listed all along, as when its worker fails while it is still plugged in.
// Without the wait, each new list would open the tab again at once.
TEST_F(AppTest, ATabClosedByItsWorkerStaysShutForTenSecondsWhileListed) {
  auto app = make(false);
  results.send(std::vector<DeviceEntry>{hid("DevSrvsID:1")});
  frame(*app);
  workers[0].send(event::Disconnected{"Device unavailable: gone"});
  frame(*app);
  EXPECT_TRUE(app->tabs.tabs.empty());
  EXPECT_EQ(app->status, "Tab closed: Device unavailable: gone");

  // The waits add up: the lists arrive 1 s and then 9 s after the tab closed, both too early.
  // Neither list starts the wait anew, or the one at 10 s below would open nothing.
  for (auto wait : {1s, 8s}) {
    clock.advance(wait);
    results.send(std::vector<DeviceEntry>{hid("DevSrvsID:1")});
    frame(*app);
    EXPECT_TRUE(app->tabs.tabs.empty()) << "reopened too early";
  }
  // This makes exactly 10 s, and the limit itself already counts as long enough.
  clock.advance(1s);
  results.send(std::vector<DeviceEntry>{hid("DevSrvsID:1")});
  frame(*app);
  EXPECT_EQ(tab_ids(*app), (std::vector<std::string>{"DevSrvsID:1"}));
}

// Leaving the list lifts the ten-second wait. The clock does not move in this test, so the wait
// cannot have run out by itself.
TEST_F(AppTest, AnUnpluggedAndRepluggedDeviceOpensAgainAtOnce) {
  auto app = make(false);
  results.send(std::vector<DeviceEntry>{hid("DevSrvsID:1")});
  frame(*app);
  // Ends the channel without a Disconnected event, so the status falls back to a general reason.
  workers[0].end();
  frame(*app);
  EXPECT_EQ(app->status, "Tab closed: Device connection closed");
  // Both lists are waiting when the next frame runs, and it has to handle them in order. If it
  // took just the newest, the device would seem never to have left and its tab would stay shut.
  results.send(std::vector<DeviceEntry>{});
  results.send(std::vector<DeviceEntry>{hid("DevSrvsID:1")});
  frame(*app);
  EXPECT_EQ(tab_ids(*app), (std::vector<std::string>{"DevSrvsID:1"}));
}

TEST_F(AppTest, AFirmwareUpdateRefusesTheCloseAndOpensNoTab) {
  auto app = make(false);
  {
    // Set for this block alone; the second half runs with the flag clear.
    UpdateRunning update;
    WindowIo closing;
    closing.close_requested = true;
    // Sent together with the close request, so one frame shows that both are turned down.
    results.send(std::vector<DeviceEntry>{hid("DevSrvsID:1")});
    frame_with(*app, std::move(closing));
    EXPECT_TRUE(io.cancel_close);
    EXPECT_EQ(app->status, STATUS_WAIT_FOR_UPDATE);
    EXPECT_TRUE(app->tabs.tabs.empty());
  }
  WindowIo closing;
  closing.close_requested = true;
  // The list has to be sent again: the frame during the update took the first one without opening
  // a tab.
  results.send(std::vector<DeviceEntry>{hid("DevSrvsID:1")});
  frame_with(*app, std::move(closing));
  EXPECT_FALSE(io.cancel_close);
  EXPECT_EQ(tab_ids(*app), (std::vector<std::string>{"DevSrvsID:1"}));
}

// Two rules meet here: an installing card holds back new tabs, and a released device may be
// missing from the list without losing its tab.
TEST_F(AppTest, WhileACardInstallsNoTabOpensAndTheHandedOverDeviceKeepsItsTab) {
  auto app = make(false);
  results.send(std::vector<DeviceEntry>{hid("DevSrvsID:1")});
  frame(*app);
  app->tabs.tabs[0].session.firmware.installing = true;
  // The device has been handed over to the installer, so its absence from the next list is
  // expected.
  app->tabs.tabs[0].session.firmware.released = true;
  results.send(std::vector<DeviceEntry>{hid("DevSrvsID:2")});
  frame(*app);
  EXPECT_EQ(tab_ids(*app), (std::vector<std::string>{"DevSrvsID:1"}));
  // The released mark stays set. That alone keeps the first tab open although the list names just
  // DevSrvsID:2, while the second tab may now open.
  app->tabs.tabs[0].session.firmware.installing = false;
  results.send(std::vector<DeviceEntry>{hid("DevSrvsID:2")});
  frame(*app);
  EXPECT_EQ(tab_ids(*app), (std::vector<std::string>{"DevSrvsID:1", "DevSrvsID:2"}));
}

// The preference waits across frames until one tab matches, then selects that tab, shows its page
// and is cleared. No match or two matches leave it waiting.
TEST_F(AppTest, APreferredDeviceIsSelectedOnlyWhenExactlyOneTabMatches) {
  auto app = make(false);
  set_preferred_device(*app, "KNOB");
  EXPECT_EQ(app->preferred_device, "knob");
  frame(*app);
  EXPECT_TRUE(app->preferred_device) << "no tab yet";

  // Both labels contain "knob" once lower-cased; the match may lie anywhere in the label.
  results.send(
      std::vector<DeviceEntry>{hid("DevSrvsID:1", "Knob Mini"), hid("DevSrvsID:2", "Big Knob")});
  frame(*app);
  EXPECT_TRUE(app->preferred_device) << "two matches select nothing";
  EXPECT_EQ(app->view, View::News);

  // Dropping DevSrvsID:1 closes its tab and leaves "Big Knob" as the one match, so the choice is
  // made in the same frame.
  results.send(std::vector<DeviceEntry>{hid("DevSrvsID:2", "Big Knob")});
  frame(*app);
  EXPECT_FALSE(app->preferred_device);
  EXPECT_EQ(app->view, View::Device);
  EXPECT_EQ(app->tabs.active, "DevSrvsID:2");
}

// The preference itself is compared as it is given: an empty one matches, and spaces around the
// word are not trimmed. Callers have to pass it in lower case, as set_preferred_device stores it.
TEST_F(AppTest, PreferenceMatchingLowerCasesTheProductLabel) {
  auto app = make(true);
  const Tab& demo = app->tabs.tabs[0];
  EXPECT_TRUE(product_matches_preference(demo, "demo"));
  EXPECT_TRUE(product_matches_preference(demo, ""));
  EXPECT_FALSE(product_matches_preference(demo, " demo "));
}

TEST(LowerCase, FullUnicodeLowerCasingKeepsWhatIsNotUtf8) {
  struct Case {
    // In the entries with broken bytes the literal is split after \xFF, because a hex escape takes
    // in every hex digit that follows: unsplit, the A and B would become part of the escape.
    std::string text, lower;
  } cases[] = {
      {"ÄRGER Ωmega", "ärger ωmega"},
      {"İSTANBUL", "i\u0307stanbul"},                    // one letter becomes two code points
      {"ΟΔΟΣ ΣΟΦΟΣ", "οδος σοφος"},                      // final sigma by its place in the word
      {"Σ", "σ"},                                        // alone it is no final one
      {"\U00010400\U000104B0", "\U00010428\U000104D8"},  // beyond U+FFFF
      {"\xFF"
       "AB\xC3",
       "\xFF"
       "ab\xC3"},                  // broken bytes stay; the letters after them still lower
      {"\xE2\x82Z", "\xE2\x82z"},  // a cut sequence takes no letter with it
      {"МИНИ™ €5", "мини™ €5"},
      {"", ""},
  };
  // PrintToString writes unprintable bytes as escapes, so a failing entry with broken UTF-8 can
  // still be read.
  for (const auto& c : cases)
    EXPECT_EQ(lower_case(c.text), c.lower) << ::testing::PrintToString(c.text);
}

TEST_F(AppTest, PreferenceAndProductAreLowerCasedAlike) {
  auto app = make(false);
  results.send(std::vector<DeviceEntry>{hid("DevSrvsID:1", "İSTANBUL ΟΔΟΣ"),
                                        hid("DevSrvsID:2", "Plain knob")});
  frame(*app);
  set_preferred_device(*app, "İstanbul οδοΣ");
  EXPECT_EQ(app->preferred_device, "i\u0307stanbul οδος");
  frame(*app);
  EXPECT_FALSE(app->preferred_device) << "matched and cleared";
  EXPECT_EQ(app->tabs.active, "DevSrvsID:1");
}

// Covers four outcomes: a device that can identify gets one command per showing, one without the
// capability gets a hint in the status, a serial device gets neither, and an ended worker gives an
// error status.
TEST_F(AppTest, ShowingADeviceAsksItToIdentifyOnceItIsIdle) {
  auto app = make(false);
  results.send(
      std::vector<DeviceEntry>{hid("DevSrvsID:1"), hid("DevSrvsID:2"), hid("serial:/dev/cu.a")});
  frame(*app);
  app->view = View::Device;
  frame(*app);  // shown while still connecting: waits
  // Empties the queues so that the checks below see just what is sent after the devices connect.
  for (std::size_t i = 0; i < 3; ++i) workers[i].take_commands();
  connect(workers[0], "Knob", CAP_LED_IDENTIFY);
  connect(workers[1], "Old Knob");
  connect(workers[2], "Torlu · serial");
  frame(*app);
  auto sent = workers[0].take_commands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(holds<command::IdentifyLed>(sent[0]));
  // IdentifyLed is sent without waiting for its end; marking the session busy would hold back
  // other work for a mere blink.
  EXPECT_FALSE(app->tabs.tabs[0].session.busy) << "identification does not mark the session busy";
  frame(*app);
  EXPECT_TRUE(workers[0].take_commands().empty()) << "once per showing";

  tabs_activate(app->tabs, "DevSrvsID:2");
  frame(*app);
  EXPECT_TRUE(workers[1].take_commands().empty());
  EXPECT_EQ(app->status, "Old Knob: update firmware to enable LED identification");

  // A marker text: if the serial tab wrote any status, it would be overwritten.
  app->status = "unchanged";
  tabs_activate(app->tabs, "serial:/dev/cu.a");
  frame(*app);
  EXPECT_TRUE(workers[2].take_commands().empty());
  EXPECT_EQ(app->status, "unchanged");

  // Going back to the first tab is a new showing, so identification is tried again.
  tabs_activate(app->tabs, "DevSrvsID:1");
  // Replacing the receiver drops the old one, so the app's next send fails as it would after the
  // worker's thread had ended.
  workers[0].commands = Receiver<DeviceCommand>();  // the worker has ended
  frame(*app);
  EXPECT_EQ(app->status, STATUS_IDENTIFY_CLOSED);
}

// Tabs are found by id, so the active tab and the last shown tab have to change together with the
// renamed one. If either kept the old id, the page would lose its tab or take the rename for a new
// showing.
TEST_F(AppTest, ATabFollowsItsSessionToANewDevicePath) {
  auto app = make(false);
  results.send(std::vector<DeviceEntry>{hid("DevSrvsID:1")});
  frame(*app);
  app->view = View::Device;
  frame(*app);
  app->tabs.tabs[0].session.id = "DevSrvsID:9";  // as after a firmware install
  // Cleared by hand so that the last check can tell: a new showing would set it again.
  app->tabs.tabs[0].session.identify_on_view = false;
  frame(*app);
  EXPECT_EQ(tab_ids(*app), (std::vector<std::string>{"DevSrvsID:9"}));
  EXPECT_EQ(app->tabs.active, "DevSrvsID:9");
  EXPECT_EQ(app->last_shown_tab, "DevSrvsID:9");
  EXPECT_FALSE(app->tabs.tabs[0].session.identify_on_view) << "a rename is not a new showing";
}

// Meets the conditions one at a time. The clock passes three seconds first, so the later refusals
// can come only from the missing device list and the busy session.
TEST_F(AppTest, ACaptureWaitsForDiscoveryIdleSessionsAndThreeSeconds) {
  // The process id keeps test runs going on at the same time out of each other's files.
  const auto dir =
      std::filesystem::temp_directory_path() / ("vexa-capture-" + std::to_string(::getpid()));
  // Neither directory exists yet; saving the picture has to create both.
  const std::string path = (dir / "shots" / "window.png").string();
  auto app = make(false, path);
  clock.advance(4s);
  frame(*app);
  EXPECT_FALSE(io.screenshot) << "before the first discovery result";
  results.send(std::vector<DeviceEntry>{hid("DevSrvsID:1")});
  frame(*app);
  EXPECT_FALSE(io.screenshot) << "a session is busy";
  connect(workers[0], "Knob");
  frame(*app);
  EXPECT_TRUE(io.screenshot);
  frame(*app);
  EXPECT_FALSE(io.screenshot) << "asked once";

  WindowIo delivered;
  // Two pixels in one row at four bytes each make the eight bytes. Handing the picture over makes
  // the app save it and ask the window to close.
  delivered.screenshots.push_back(RgbaImage{2, 1, {1, 2, 3, 255, 4, 5, 6, 255}});
  frame_with(*app, std::move(delivered));
  EXPECT_TRUE(io.close);
  EXPECT_TRUE(std::filesystem::exists(path));
  std::filesystem::remove_all(dir);
}

// The limit is strict: at exactly 3 s nothing is asked for, 1 ms later the screenshot is. A demo
// run has no discovery to wait for.
TEST_F(AppTest, NoCaptureWithinTheFirstThreeSeconds) {
  auto app = make(true, "/tmp/never.png");
  frame(*app);
  // Sets the sessions idle directly, which leaves time as the one condition still open.
  for (auto& tab : app->tabs.tabs) tab.session.busy = false;
  clock.advance(3s);
  frame(*app);
  EXPECT_FALSE(io.screenshot);
  clock.advance(1ms);
  frame(*app);
  EXPECT_TRUE(io.screenshot);
}

// Draws each view with the confirmation both given and not given, with no tabs and then with two.
TEST_F(AppTest, EveryViewDrawsWithNoAndTwoDemoTabs) {
  const SettingsSnapshot demo_snapshot = DemoDevice::create()->read().value();
  // The run without demo comes first and opens no device, so workers[0] further down is the worker
  // of demo:1.
  for (bool demo : {false, true}) {
    auto app = make(demo);
    if (demo) {
      // The second tab stays connecting; the first shows the demo device.
      workers[0].send(event::Snapshot{demo_snapshot, "demo:1", true});
      workers[0].send(event::Busy{false});
    }
    for (View view : {View::News, View::Device, View::FirmwareTools}) {
      app->view = view;
      for (bool confirmed : {false, true}) {
        app->developer_mode_confirmed = confirmed;
        const std::string texts = frame(*app);
        EXPECT_TRUE(drew(texts, "CONNECTED DEVICES")) << texts;
        if (view == View::FirmwareTools) {
          EXPECT_TRUE(drew(texts, "Firmware updater"));
          // The developer mode card must be drawn exactly when it has not been confirmed.
          EXPECT_EQ(drew(texts, "Developer mode"), !confirmed);
        }
        if (view == View::Device && demo) {
          EXPECT_TRUE(drew(texts, demo_snapshot.identity.product)) << texts;
        }
      }
    }
    if (demo) {
      // No snapshot was sent for demo:2, so its page can show only the connecting text.
      tabs_activate(app->tabs, "demo:2");
      app->view = View::Device;
      EXPECT_TRUE(drew(frame(*app), "Reading device identity and settings…"));
    }
    // Each frame's decisions end by asking for the next frame within 150 ms.
    (void)repaint.take_deadline();
    // Taken on the real clock right after the logic returns. A deadline set at some moment during
    // the call and at most 150 ms ahead therefore cannot lie past decided + 150 ms.
    std::chrono::steady_clock::time_point decided;
    ui.frame([&] {
      run_frame_logic(*app, io);
      decided = std::chrono::steady_clock::now();
    });
    const auto next = repaint.take_deadline();
    ASSERT_TRUE(next);
    EXPECT_LE(*next, decided + 150ms);
  }
}

// An install from the firmware card in the smallest window: its status and
// progress come into view when it starts and stay there while it runs,
// unless the user scrolls elsewhere.
TEST_F(AppTest, AnInstallsStatusAndProgressComeIntoView) {
  // Equal to the default min_width and min_height of WindowSettings, where the card has the least
  // room.
  const ImRect small(0, 0, 1000, 760);
  ui.set_display(small.Max);
  auto app = make(false);
  results.send(std::vector<DeviceEntry>{hid("DevSrvsID:1", "mTorlu HR")});
  frame_with(*app, {});
  SettingsSnapshot s = snapshot_for("mTorlu HR", 0);
  s.identity.family = "mtorlu_hr";
  s.identity.firmware = "1.3";
  s.identity.model = 1;
  workers[0].send(event::Snapshot{s, "DevSrvsID:1", true});
  workers[0].send(event::Busy{false});
  app->view = View::Device;
  // A reference into the list of tabs, good as long as no tab opens or closes; this test sends no
  // further device list after it.
  FirmwarePanel& panel = app->tabs.tabs[0].session.firmware;
  panel.firmware_section = true;
  ValidatedRelease release;
  release.metadata.family = "mtorlu_hr";
  release.metadata.version = "1.4.0";
  release.metadata.sha256 = std::string(64, 'a');
  release.image.assign(256, 0xFF);
  release.label = "Quendrel · mtorlu_hr-1.4.0.hex";
  // As after "Check for updates" and "Download and check firmware".
  panel.releases = {ReleaseEntry{"1.4.0",
                                 {"mtorlu_hr-1.4.0.hex", std::string(64, 'b')},
                                 {"mtorlu_hr-1.4.0.json", std::string(64, 'c')}}};
  // Puts the prepared install in place by hand, so no download or port search is needed to reach
  // the state just before flashing.
  panel.prepared = PreparedInstall{release, {"usb:00140000", 0x1B4F, 0x9206}, s.identity};
  // Callers draw several frames at a time because ImGui applies a scroll request in a later frame
  // than the one that made it.
  auto frames = [&](int n) {
    for (int i = 0; i < n; ++i) ui.frame([&] { run_frame(*app, small, io); });
  };
  // The status text and the 6-point bar under it lie wholly inside their area.
  auto in_view = [&](const char* status) {
    const auto text = ui.painted_text(status);
    // With no install running there is no bar to find and the text alone decides. During an
    // install it starts as false, so a bar that is not drawn counts as out of view.
    bool bar_shown = !panel.installing;
    // Other areas share this fill colour; a height below 8 points picks out the bar.
    for (const testing::Shape& bar : testing::painted_shapes(im_color(theme::sunken_fill)))
      if (bar.bounds.GetHeight() < 8) bar_shown = bar.clip.Contains(bar.bounds);
    return text && text->clip.Contains(text->bounds) && bar_shown;
  };
  panel.status = STATUS_READY;
  frames(3);
  // Makes sure the card really is too tall for the window. Otherwise the later checks would pass
  // without any scrolling.
  EXPECT_FALSE(in_view(STATUS_READY)) << "the card ends below the window";

  panel.installing = true;
  panel.status = "Writing firmware";
  panel.progress = 0.3f;
  frames(3);
  EXPECT_TRUE(in_view("Writing firmware"));
  // The second line of text pushes the bar further down, so the view has to follow by itself. The
  // check searches for the start of this text.
  panel.status =
      "Verifying firmware · a longer stage text that takes the whole width of the "
      "card and then wraps onto a second line below the first";
  panel.progress = 0.7f;
  frames(3);
  EXPECT_TRUE(in_view("Verifying firmware")) << "kept there as it grows";

  // The wheel scrolls the area under the pointer, so the pointer has to be over the page first; it
  // is moved off the window again afterwards.
  ui.move_mouse({600, 400});
  ui.wheel(10);  // the user looks at the top of the card
  frames(1);
  ui.move_mouse({-1, -1});
  panel.status = "Writing firmware";
  frames(3);
  // The install is still running and the status has just changed, yet neither may pull the view
  // back.
  EXPECT_FALSE(in_view("Writing firmware")) << "left where the user scrolled";

  panel.installing = false;
  panel.status = STATUS_ATTENTION;
  // This one frame lets the app see that the install has ended. Without it the retry would look
  // like the same install going on, and the view would stay where the user left it.
  frames(1);
  panel.installing = true;  // the retry
  panel.status = "Writing firmware";
  frames(3);
  EXPECT_TRUE(in_view("Writing firmware"));
}

TEST_F(AppTest, DeviceTextsAreDrawnAsTheyAre) {
  auto app = make(false);
  // ImGui hides the part of a label after "##", and its formatted text calls would read %s and %n
  // as conversions. The name must pass through both unchanged.
  const std::string hostile = "Knob ##x %s %n";
  results.send(std::vector<DeviceEntry>{hid("DevSrvsID:1", hostile)});
  frame(*app);
  connect(workers[0], hostile);
  app->view = View::Device;
  const std::string texts = frame(*app);
  EXPECT_TRUE(drew(texts, hostile)) << texts;
}

// Adds two serial ports on two USB sockets, with one management device and one legacy serial
// device on each, so a flash to one socket can be told from the other.
class ManualFlashTest : public AppTest {
 protected:
  ManualFlashTest() {
    ports = std::vector<UsbSerialPort>{chosen, other_port};
    // These match the sockets of chosen and other_port, which ties DevSrvsID:1 to the port to be
    // flashed and DevSrvsID:2 to the other.
    locations["DevSrvsID:1"] = "usb:00141000";
    locations["DevSrvsID:2"] = "usb:00142000";
  }
  // A flash that a test started may still hold the process-wide flag; clearing it here keeps it
  // from blocking the tests after this one.
  ~ManualFlashTest() override { FIRMWARE_UPDATE_RUNNING.clear(); }

  // Opens four tabs whose workers follow the order of the list: 0 and 1 are the management
  // devices, 2 is the legacy tab on the chosen port and 3 the one on the other port.
  std::unique_ptr<App> app_with_tabs() {
    auto app = make(false);
    results.send(std::vector<DeviceEntry>{hid("DevSrvsID:1"), hid("DevSrvsID:2"),
                                          hid("serial:/dev/cu.usbmodem14101", "Torlu · serial"),
                                          hid("serial:/dev/cu.other")});
    frame(*app);
    // Drops what was sent while the tabs opened, so later counts cover the flash alone.
    for (std::size_t i = 0; i < workers.size(); ++i) workers[i].take_commands();
    return app;
  }

  // The page's HEX load for `port` has finished: the next poll asks for the flash.
  static void ask_for_flash(App& app, const UsbSerialPort& port) {
    // Must be set before the event is handled, as it names the port that the loaded firmware is
    // meant for.
    app.manual_page.pending_flash_port = port;
    app.manual_page.jobs.tx.send(manual_event::Loaded{PreparedFirmware{}});
  }

  static std::size_t releases(FakeWorker& worker) {
    std::size_t n = 0;
    // Taking the commands empties the queue: a second call counts just what came after the first.
    for (const auto& c : worker.take_commands()) n += holds<command::Release>(c);
    return n;
  }

  // The path without its "serial:" prefix is what links a legacy tab to this port; the second
  // field, the socket, links a management tab.
  UsbSerialPort chosen{"/dev/cu.usbmodem14101", "usb:00141000", 0x1209, 0x0001};
  UsbSerialPort other_port{"/dev/cu.other", "usb:00142000", 0x1209, 0x0001};
};

// Two sessions can hold the same device, one over HID and one over serial. Both have to let go
// before the port is flashed, while the tabs on the other socket stay untouched.
TEST_F(ManualFlashTest, TheSessionsOnTheChosenSocketReleaseAndTheirTabsClose) {
  auto app = app_with_tabs();
  ask_for_flash(*app, chosen);
  frame(*app);
  EXPECT_EQ(tab_ids(*app), (std::vector<std::string>{"DevSrvsID:2", "serial:/dev/cu.other"}));
  EXPECT_EQ(releases(workers[0]), 1u) << "management tab on the socket";
  EXPECT_EQ(releases(workers[2]), 1u) << "legacy tab on the port";
  EXPECT_EQ(releases(workers[1]), 0u);
  EXPECT_EQ(releases(workers[3]), 0u);
}

// The checks on ports and sockets come before any tab is closed, so a refused start changes
// nothing: four tabs remain, the page shows the reason and the update flag is not left set.
TEST_F(ManualFlashTest, AStartThatCannotGoAheadLeavesEveryTabOpen) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string status;
  };
  const Case cases[] = {
      {"port gone", [this] { ports = std::vector<UsbSerialPort>{other_port}; },
       "Selected USB port changed. Rescan and explicitly select the device again."},
      {"scan failed", [this] { ports = std::unexpected(Error("no registry")); }, "no registry"},
      {"two ports",
       [this] {
         // The same socket under a second path, so the socket no longer names a single port.
         UsbSerialPort twin = chosen;
         twin.path = "/dev/cu.twin";
         ports = std::vector<UsbSerialPort>{chosen, twin};
       },
       "Multiple serial interfaces match the selected USB socket; update stopped"},
      {"socket unknown", [this] { locations.erase("DevSrvsID:1"); },
       "Cannot associate an open settings session with the selected USB socket: No USB device "
       "owns this interface"},
  };
  for (const auto& c : cases) {
    // Starts the numbering of workers again for each case, since every case opens its own four
    // tabs.
    workers = FakeWorkers();
    c.arrange();
    auto app = app_with_tabs();
    ask_for_flash(*app, chosen);
    frame(*app);
    EXPECT_EQ(app->tabs.tabs.size(), 4u) << c.name;
    EXPECT_EQ(app->manual_page.error, c.status) << c.name;
    EXPECT_FALSE(FIRMWARE_UPDATE_RUNNING.is_set()) << c.name;
    // Puts back what the case changed, so the next one starts from two ports and a known socket.
    ports = std::vector<UsbSerialPort>{chosen, other_port};
    locations["DevSrvsID:1"] = "usb:00141000";
  }
}

TEST_F(ManualFlashTest, ASecondUpdateDoesNotStart) {
  auto app = app_with_tabs();
  // Set after the tabs are open, because no tab opens while an update runs.
  UpdateRunning update;
  ask_for_flash(*app, chosen);
  frame(*app);
  EXPECT_EQ(app->manual_page.error, "Another firmware update is already running.");
  EXPECT_EQ(app->tabs.tabs.size(), 4u);
  // A refusal that had already released the device would leave an open tab without a connection.
  EXPECT_EQ(releases(workers[0]), 0u);
}

// --- The window by keyboard alone ---

class KeyboardTest : public AppTest {
 protected:
  // The io reset sits inside the callback so that each frame drawn for the key press starts with
  // an empty one.
  void press(App& app, ImGuiKey key) {
    ui.press_key(key, [&] {
      io = WindowIo{};
      run_frame(app, WINDOW, io);
    });
  }

  // The shown focus's control, by the texts drawn in it.
  std::optional<std::string> focus() const {
    if (!ui.focus_shown()) return std::nullopt;
    return ui.focused_text();
  }

  // Tabs until the focus is on the control showing `text`.
  bool tab_to(App& app, std::string_view text) {
    // Stops at once if the control already has the focus. The bound of 60 presses turns a control
    // that cannot be reached into a failed check instead of an endless loop. A hidden focus equals
    // no text, not even the empty one.
    for (int i = 0; i < 60 && focus() != text; ++i) press(app, ImGuiKey_Tab);
    return focus() == text;
  }

  // A teal stroke just outside the focused control, in its own window.
  bool ring_around_focus() const {
    const ImRect item = *ui.focused_rect();
    ImRect near = item;
    near.Expand(8);
    // Starts inside out, so the first point added sets all four sides. If no point is found, the
    // distances come out hugely negative and the result is false.
    ImRect ring(ImVec2(FLT_MAX, FLT_MAX), ImVec2(-FLT_MAX, -FLT_MAX));
    for (const ImDrawVert& v : GImGui->NavWindow->DrawList->VtxBuffer)
      if (v.col == im_color(palette::teal) && near.Contains(v.pos) && !item.Contains(v.pos))
        ring.Add(v.pos);
    auto out_by = [](float d) { return d >= 1.0f && d <= 6.0f; };
    return out_by(item.Min.x - ring.Min.x) && out_by(item.Min.y - ring.Min.y) &&
           out_by(ring.Max.x - item.Max.x) && out_by(ring.Max.y - item.Max.y);
  }

  // A management device whose settings offer a two-choice enum and a switch.
  std::unique_ptr<App> app_on_device_page() {
    auto app = make(false);
    results.send(std::vector<DeviceEntry>{hid("DevSrvsID:1")});
    frame(*app);
    SettingsSnapshot s = snapshot_for("Knob", CAP_EXPLICIT_SAVE);
    auto writable = [](std::uint16_t id, const char* key, ParameterKind kind, Bytes value) {
      ParameterDescriptor p;
      p.id = id;
      p.key = p.name = key;
      p.kind = kind;
      p.flags = PARAM_WRITABLE;
      p.value = std::move(value);
      return p;
    };
    // The value is two bytes, low byte first: {0, 0} is Slow, and choosing Fast has to write {1,
    // 0}.
    ParameterDescriptor speed = writable(1, "knob.speed", ParameterKind::Enum, {0, 0});
    speed.choices = {{0, "Slow"}, {1, "Fast"}};
    const ParameterDescriptor lights = writable(2, "led.enabled", ParameterKind::Bool, {0});
    // The resource id 0x0100 together with the parameter id 1 or 2 is what the expected edits
    // carry.
    s.resources.push_back(
        ResourceDescriptor{0x0100, 1, "encoder", "Encoder", std::nullopt, 0, {speed, lights}});
    s.state.revision = 7;
    // The newest worker, not workers[0]: one test calls this several times on the same fixture,
    // and each app starts its own worker.
    workers.last().send(event::Snapshot{s, "DevSrvsID:1", true});
    workers.last().send(event::Busy{false});
    app->view = View::Device;
    frame(*app);
    workers.last().take_commands();
    return app;
  }

  // Joins the edits of all Write commands into one list, so a change sent twice shows up as an
  // extra entry. Other commands are taken and dropped.
  static std::vector<ValueEdit> writes(FakeWorker& worker) {
    std::vector<ValueEdit> edits;
    for (auto& c : worker.take_commands())
      if (auto* write = std::get_if<command::Write>(&c))
        edits.insert(edits.end(), write->edits.begin(), write->edits.end());
    return edits;
  }

  // The FIRMWARE TOOLS page, confirmed, with a port and a catalog file chosen.
  std::unique_ptr<App> app_ready_to_flash() {
    auto app = make(false);
    app->view = View::FirmwareTools;
    app->developer_mode_confirmed = true;
    ManualFirmwarePage& page = app->manual_page;
    // The start's catalog check fails offline; the choices come after it.
    for (int i = 0; i < 500 && page.catalog_running; ++i) {
      // The check runs in real time and not on the manual clock. Sleeping lets it go on, and each
      // frame gives the page a chance to take in its result; the loop gives up after 500 rounds.
      std::this_thread::sleep_for(1ms);
      frame(*app);
    }
    page.ports = {UsbSerialPort{"/dev/cu.usbmodem1", "usb:00141000", 0x1209, 0x0001}};
    page.selected_port = page.ports[0];
    page.catalog_files = {File{"knob-2.0.hex", std::string(64, 'a')}};
    // An index into catalog_files, so the list has to be filled first.
    page.selected_file = 0;
    frame(*app);
    return app;
  }
};

TEST_F(KeyboardTest, TheConfirmationOpensOnProceedAndEnterOrTabAndSpaceDismissIt) {
  for (ImGuiKey first : {ImGuiKey_Enter, ImGuiKey_Tab}) {
    auto app = make(true);
    app->view = View::FirmwareTools;  // as --firmware-updater starts
    frame(*app);
    frame(*app);
    EXPECT_EQ(focus(), "Proceed") << "the ring is shown at once";
    press(*app, first);
    // Tab must only move the focus, never confirm. With a single control on the card it comes
    // round to the same button, which Space then presses.
    if (first == ImGuiKey_Tab) {
      EXPECT_FALSE(app->developer_mode_confirmed);
      EXPECT_EQ(focus(), "Proceed") << "the card's only control";
      EXPECT_TRUE(ring_around_focus());
      press(*app, ImGuiKey_Space);
    }
    EXPECT_TRUE(app->developer_mode_confirmed);
    EXPECT_FALSE(drew(frame(*app), "Developer mode"));
  }
}

TEST_F(KeyboardTest, NothingUnderTheScrimTakesTheKeys) {
  auto app = make(true);
  app->view = View::FirmwareTools;
  frame(*app);
  // The area the confirmation covers; a focused control that overlaps it would be one the user
  // cannot properly see.
  const ImRect scrim = frame_rects(WINDOW).scrim;
  // From the card and, after a click on the sidebar's header, from the sidebar.
  for (bool from_sidebar : {false, true}) {
    // The click moves the focus into the sidebar, which stays usable beside the scrim.
    if (from_sidebar) ui.click({100, 60}, [&] { run_frame(*app, WINDOW, io); });
    for (ImGuiKey key :
         {ImGuiKey_Tab, ImGuiKey_Tab, ImGuiKey_Tab, ImGuiKey_Tab, ImGuiKey_Tab, ImGuiKey_RightArrow,
          ImGuiKey_DownArrow, ImGuiKey_RightArrow, ImGuiKey_Tab, ImGuiKey_Tab, ImGuiKey_Tab}) {
      press(*app, key);
      auto focused = ui.focused_rect();
      ASSERT_TRUE(focused);
      // The focus may sit in a child window, so the name is read from the outermost one.
      const bool on_card =
          std::string_view(GImGui->NavWindow->RootWindow->Name) == "##developer-mode";
      EXPECT_TRUE(on_card || !scrim.Overlaps(*focused)) << ui.focused_text();
      // The keys stay on the side where they started: on the card, or in the sidebar after the
      // click.
      EXPECT_EQ(on_card, !from_sidebar) << ui.focused_text();
    }
    EXPECT_FALSE(app->developer_mode_confirmed);
  }
}

// Uses Space for one tab and Enter for the other, as both have to work like a click.
TEST_F(KeyboardTest, ASectionTabIsChosenByKeys) {
  auto app = app_on_device_page();
  DeviceSession& session = app->tabs.tabs[0].session;
  ASSERT_TRUE(tab_to(*app, "Details"));
  press(*app, ImGuiKey_Space);
  EXPECT_TRUE(session.details_open);
  EXPECT_TRUE(drew(frame(*app), "DEVICE IDENTITY"));
  ASSERT_TRUE(tab_to(*app, "Firmware update"));
  press(*app, ImGuiKey_Enter);
  EXPECT_TRUE(session.firmware.firmware_section);
  // Back by Shift+Tab.
  ui.set_shift(true);
  // Two steps back from Firmware update pass Details and reach Settings.
  press(*app, ImGuiKey_Tab);
  press(*app, ImGuiKey_Tab);
  ui.set_shift(false);
  EXPECT_EQ(focus(), "Settings");
  press(*app, ImGuiKey_Enter);
  EXPECT_FALSE(session.firmware.firmware_section);
  EXPECT_FALSE(session.details_open);
}

TEST_F(KeyboardTest, ArrowsMoveBetweenControlsAndAcrossTheAreas) {
  auto app = app_on_device_page();
  ASSERT_TRUE(tab_to(*app, "Settings"));
  const ImRect tabs = *ui.focused_rect();
  press(*app, ImGuiKey_RightArrow);
  EXPECT_EQ(focus(), "Details");
  press(*app, ImGuiKey_DownArrow);
  ASSERT_TRUE(focus());
  EXPECT_GT(ui.focused_rect()->Min.y, tabs.Max.y) << "into the page: " << *focus();
  press(*app, ImGuiKey_UpArrow);
  // Compares the height alone, so it does not matter which of the tabs takes the focus.
  EXPECT_EQ(ui.focused_rect()->Min.y, tabs.Min.y) << "back to the tabs: " << *focus();

  // Down the sidebar and on into the page.
  const float strip = frame_rects(WINDOW).sidebar_strip.Max.x;
  // The sidebar's entries follow one another from top to bottom; below the last one, the arrow
  // goes on into the page instead of stopping.
  ASSERT_TRUE(tab_to(*app, "NEWS"));
  press(*app, ImGuiKey_DownArrow);
  EXPECT_EQ(focus(), "Knob USB device 01");
  press(*app, ImGuiKey_DownArrow);
  EXPECT_EQ(focus(), "Firmware updater Manual / recovery");
  press(*app, ImGuiKey_DownArrow);
  ASSERT_TRUE(focus());
  EXPECT_GT(ui.focused_rect()->Min.x, strip) << "into the page: " << *focus();
}

TEST_F(KeyboardTest, EscapeHidesTheRingAndTabShowsItAgainInPlace) {
  auto app = app_on_device_page();
  ASSERT_TRUE(tab_to(*app, "Details"));
  press(*app, ImGuiKey_Escape);
  EXPECT_FALSE(focus());
  // This press only brings the ring back; the focus moves on with the next one.
  press(*app, ImGuiKey_Tab);
  EXPECT_EQ(focus(), "Details");
}

// ImGui by itself answers Ctrl+Tab with a list of its windows, which would let the keys leave the
// confirmation.
TEST_F(KeyboardTest, CtrlTabOpensNoListOfWindows) {
  auto app = make(true);
  app->view = View::FirmwareTools;
  frame(*app);
  ui.set_ctrl(true);
  press(*app, ImGuiKey_Tab);
  frame(*app);
  ui.set_ctrl(false);
  EXPECT_FALSE(GImGui->NavWindowingTarget);
  EXPECT_EQ(focus(), "Proceed") << "the keys stay on the confirmation";
}

TEST_F(KeyboardTest, AComboBoxOpensAndChoosesByKeys) {
  auto app = app_ready_to_flash();
  ManualFirmwarePage& page = app->manual_page;
  // A second entry gives the arrow key somewhere to go.
  page.catalog_files.push_back(File{"knob-2.1.hex", std::string(64, 'b')});
  ASSERT_TRUE(tab_to(*app, "knob-2.0.hex"));
  press(*app, ImGuiKey_Enter);
  // The popup needs another frame before its entries can hold the focus.
  frame(*app);
  EXPECT_EQ(focus(), "knob-2.0.hex") << "the list opens on the chosen entry";
  press(*app, ImGuiKey_DownArrow);
  EXPECT_EQ(focus(), "knob-2.1.hex");
  press(*app, ImGuiKey_Enter);
  EXPECT_EQ(page.selected_file, 1u);
  EXPECT_TRUE(GImGui->OpenPopupStack.empty());
}

// Runs each change twice, by key and by click, in separate apps that start from the same values.
// Both must send exactly one edit, so a key that acted twice fails too.
TEST_F(KeyboardTest, KeysChangeAParameterAsAClickDoes) {
  struct Case {
    const char* control;
    ImGuiKey key;
    ValueEdit edit;
  };
  const Case cases[] = {{"Fast", ImGuiKey_Space, {0x0100, 1, {1, 0}}},
                        {"Fast", ImGuiKey_Enter, {0x0100, 1, {1, 0}}},
                        {"Enabled", ImGuiKey_Space, {0x0100, 2, {1}}},
                        {"Enabled", ImGuiKey_Enter, {0x0100, 2, {1}}}};
  for (const Case& c : cases) {
    auto keys = app_on_device_page();
    ASSERT_TRUE(tab_to(*keys, c.control)) << c.control;
    // Copied while the control has the focus; the second app has the same layout, so the centre of
    // this box hits the same control there.
    const ImRect control = *ui.focused_rect();
    press(*keys, c.key);
    EXPECT_EQ(writes(workers.last()), std::vector<ValueEdit>{c.edit}) << c.control;

    auto pointer = app_on_device_page();
    ui.click(control.GetCenter(), [&] { run_frame(*pointer, WINDOW, io); });
    // Moves the pointer away so that hovering does not affect the next case.
    ui.move_mouse({-1, -1});
    EXPECT_EQ(writes(workers.last()), std::vector<ValueEdit>{c.edit}) << c.control;
  }
}

TEST_F(KeyboardTest, TypedTextGoesIntoTheFocusedField) {
  auto app = app_ready_to_flash();
  // Shows the path field in place of the catalog's choices.
  app->manual_page.local_file = true;
  ASSERT_TRUE(tab_to(*app, "Path to firmware .hex"));
  ui.type("knob 1.hex", [&] { run_frame(*app, WINDOW, io); });
  EXPECT_EQ(app->manual_page.path_text, "knob 1.hex") << "Space and letters are text here";
  press(*app, ImGuiKey_Tab);
  EXPECT_EQ(focus(), "Browse…");
}

TEST_F(KeyboardTest, ATealRingShowsTheFocusOnEveryKindOfControl) {
  // Widgets that ImGui draws itself take their ring from this style colour; the loops below check
  // the ring as drawn.
  EXPECT_EQ(ImGui::GetColorU32(ImGuiCol_NavHighlight), im_color(palette::teal))
      << "the ring of ImGui's own widgets";
  auto device = app_on_device_page();
  // A section tab, an enum choice, a check box and the close button.
  for (const char* control : {"Details", "Fast", "Enabled", ""}) {
    // The empty text stands for the close button, which draws no text of its own.
    ASSERT_TRUE(tab_to(*device, control)) << control;
    EXPECT_TRUE(ring_around_focus()) << control;
  }
  auto tools = app_ready_to_flash();
  for (std::string control : {port_label(tools->manual_page.ports[0]), std::string("Rescan ports"),
                              std::string("Flash firmware")}) {
    ASSERT_TRUE(tab_to(*tools, control)) << control;
    EXPECT_TRUE(ring_around_focus()) << control;
  }
  // The pointer hides it.
  ui.click(ui.focused_rect()->GetCenter(), [&] { run_frame(*tools, WINDOW, io); });
  EXPECT_FALSE(focus());
}

TEST_F(KeyboardTest, ADisabledFlashButtonIsSkippedAndTakesNoEnter) {
  auto app = app_ready_to_flash();
  ManualFirmwarePage& page = app->manual_page;
  ASSERT_TRUE(tab_to(*app, "Flash firmware"));
  {
    UpdateRunning update;  // the button is disabled while another update runs
    // The button still has the focus from before it was disabled, so the keys do reach it and must
    // do nothing.
    press(*app, ImGuiKey_Enter);
    press(*app, ImGuiKey_Space);
    EXPECT_FALSE(page.type_warning);
    EXPECT_FALSE(page.load_running);
    std::set<std::string> reached;
    for (int i = 0; i < 20; ++i) {
      press(*app, ImGuiKey_Tab);
      // A hidden focus is noted as "(none)" so the set can hold it.
      reached.insert(focus().value_or("(none)"));
    }
    // Shows that the 20 presses really went round the page; without it, a focus that was stuck
    // would also never reach the flash button.
    EXPECT_TRUE(reached.contains("Rescan ports"));
    EXPECT_FALSE(reached.contains("Flash firmware"));
  }
  // Enabled again, Enter asks about the firmware type, with Cancel focused.
  ASSERT_TRUE(tab_to(*app, "Flash firmware"));
  press(*app, ImGuiKey_Enter);
  ASSERT_TRUE(page.type_warning);
  frame(*app);
  EXPECT_EQ(focus(), "Cancel");
  // With Cancel focused first, a second Enter given by habit leaves the question without loading
  // anything.
  press(*app, ImGuiKey_Enter);
  EXPECT_FALSE(page.type_warning);
  EXPECT_FALSE(page.load_running);
}

// The control takes the focus while enabled and is disabled under it. Skipping disabled controls
// on Tab does not cover this case.
TEST_F(KeyboardTest, AFocusedControlThatBecomesDisabledStaysShut) {
  auto app = app_ready_to_flash();
  ASSERT_TRUE(tab_to(*app, port_label(app->manual_page.ports[0])));
  // Set by hand; no load really runs, so nothing clears it during the test.
  app->manual_page.load_running = true;  // the page's controls are disabled while a HEX loads
  for (ImGuiKey key : {ImGuiKey_Enter, ImGuiKey_Space}) {
    press(*app, key);
    EXPECT_TRUE(GImGui->OpenPopupStack.empty()) << "the port list stays closed";
  }
}

}  // namespace
}  // namespace vexa
