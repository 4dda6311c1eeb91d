/*
 * Tests the device page, first as plain functions over a hand-built session and then as a drawn
 * page with a running worker. The helpers at the top make sessions and snapshots without a device;
 * a fake channel shows which commands the page sends. The end-to-end tests draw headless frames,
 * find controls by their fill colour, click them and wait until the worker's answers have reached
 * the session. They then compare the session, the drawn text and what arrived at the backend.
 */
#include "ui/device_page.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "demo/demo.h"
#include "discovery/locks.h"
#include "support/page_frames.h"
#include "support/sim_management.h"
#include "ui/parameter_editor.h"
#include "ui/style.h"
#include "worker/worker.h"

namespace vexa {
namespace {

// The session has no snapshot and no worker; tests that need them add them. The id also selects
// the kind of connection, since the texts differ for "demo:" and "serial:" ids.
DeviceSession session_for(std::string id, bool ready = true, bool busy = false) {
  DeviceSession s;
  s.id = std::move(id);
  s.ready = ready;
  s.busy = busy;
  return s;
}

// Holds the single parameter 1 of resource 2, which is why the edits in these tests use EditKey(2,
// 1).
SettingsSnapshot one_parameter_snapshot(Bytes value = {5}) {
  SettingsSnapshot s;
  s.identity.product = "mTorlu HR";
  ResourceDescriptor r;
  r.id = 2;
  ParameterDescriptor p;
  p.id = 1;
  p.kind = ParameterKind::U8;
  p.value = std::move(value);
  r.parameters.push_back(p);
  s.resources.push_back(r);
  return s;
}

TEST(DevicePageHeader, BadgeFollowsTheSessionState) {
  ManualClock clock;
  Instant now = clock.now();
  struct Case {
    std::string id;
    bool ready, busy, identifying;
    std::optional<Badge> badge;
  };
  // A ready but busy session has no badge. Identification replaces the connection badge, while the
  // demo keeps its amber tone in both of its badges.
  const Case cases[] = {
      {"/dev/hidraw1", true, true, false, std::nullopt},
      {"/dev/hidraw1", true, false, true, Badge{"IDENTIFYING", palette::teal}},
      {"demo:1", true, false, true, Badge{"IDENTIFYING", palette::amber}},
      {"demo:1", false, false, false, Badge{"OFFLINE DEMO", palette::amber}},
      {"/dev/hidraw1", false, false, false, Badge{"DISCONNECTED", palette::grey_blue}},
      {"serial:/dev/ttyACM0", true, false, false, Badge{"SERIAL", palette::teal}},
      {"/dev/hidraw1", true, false, false, Badge{"CONNECTED", palette::teal}},
  };
  for (const auto& c : cases) {
    auto s = session_for(c.id, c.ready, c.busy);
    if (c.identifying) {
      // 100 ms into a 2400 ms identification, so it is still running at `now`.
      s.identify_started = now - std::chrono::milliseconds(100);
      s.identify_ms = 2400;
    }
    EXPECT_EQ(header_badge(s, now), c.badge) << c.id;
  }
  // The end is exclusive: at exactly 2400 ms after the start the session counts as connected
  // again. The manual clock makes this boundary exact.
  auto s = session_for("/dev/hidraw1");
  s.identify_started = now - std::chrono::milliseconds(2400);
  s.identify_ms = 2400;
  EXPECT_EQ(header_badge(s, now)->text, "CONNECTED") << "identification has ended";
}

TEST(DevicePageHeader, SectionsAndTitles) {
  auto s = session_for("/dev/hidraw1");
  EXPECT_EQ(current_section(s), Section::Settings);
  EXPECT_EQ(header_texts(s).title, "Your workspace");
  EXPECT_STREQ(header_texts(s).caption, "DEVICE CONTROL");
  choose_section(s, Section::Details);
  EXPECT_EQ(current_section(s), Section::Details);
  EXPECT_STREQ(header_texts(s).subtitle, "Identity, capabilities, and connection details.");
  // The product name replaces the general title once a snapshot exists.
  s.snapshot = one_parameter_snapshot();
  EXPECT_EQ(header_texts(s).title, "mTorlu HR");
  choose_section(s, Section::Firmware);
  EXPECT_EQ(current_section(s), Section::Firmware);
  EXPECT_STREQ(header_texts(s).caption, "DEVICE FIRMWARE");

  // Releasing the device for an update disables Settings, and choosing a disabled section leaves
  // the current one in place.
  s.firmware.released = true;
  EXPECT_FALSE(section_enabled(s, Section::Settings));
  choose_section(s, Section::Settings);
  EXPECT_EQ(current_section(s), Section::Firmware) << "pinned while handed over";
}

TEST(SaveStatus, HeadlineAndHint) {
  struct Case {
    std::string id;
    bool ready, pending, conflict, attention, dirty;
    ToneLine line;
  };
  // The cases pin the order of precedence. A lost connection wins over everything, and pending or
  // dirty values only turn its tone amber. A serial board with pending edits comes next, even with
  // a conflict or an error. Then attention or a conflict beats the updating text, and a dirty
  // state without pending edits shows as live but unsaved.
  const Case cases[] = {
      {"/dev/hidraw1", false, false, false, false, false, {"Device disconnected", palette::teal}},
      {"/dev/hidraw1", false, true, false, false, false, {"Device disconnected", palette::amber}},
      {"/dev/hidraw1", false, false, false, false, true, {"Device disconnected", palette::amber}},
      {"serial:/dev/ttyACM0",
       true,
       true,
       true,
       true,
       true,
       {"Changes pending Save", palette::amber}},
      {"/dev/hidraw1",
       true,
       true,
       false,
       true,
       false,
       {"Live changes need attention", palette::amber}},
      {"/dev/hidraw1",
       true,
       true,
       true,
       false,
       false,
       {"Live changes need attention", palette::amber}},
      {"/dev/hidraw1", true, true, false, false, true, {"Updating device RAM…", palette::amber}},
      {"/dev/hidraw1",
       true,
       false,
       false,
       false,
       true,
       {"Changes are live · not saved to EEPROM", palette::amber}},
      {"serial:/dev/ttyACM0",
       true,
       false,
       false,
       false,
       false,
       {"Settings match the device", palette::teal}},
      {"demo:1", true, false, false, false, false, {"Your settings are saved", palette::teal}},
  };
  for (const auto& c : cases) {
    auto s = session_for(c.id, c.ready);
    s.snapshot = one_parameter_snapshot();
    s.snapshot->state.dirty = c.dirty;
    // An edit holds the device value it started from, the user's value and the conflict flag: here
    // 5, 6 and the case's flag.
    if (c.pending) s.edits[EditKey(2, 1)] = {{5}, {6}, c.conflict};
    s.attention = c.attention;
    EXPECT_EQ(save_status(s), c.line) << c.line.text;
  }
  // Busy takes precedence over the hint for the connection type, as the same serial id without
  // busy shows.
  EXPECT_STREQ(save_status_hint(session_for("serial:/dev/ttyACM0", true, true)),
               "Communicating with device…");
  EXPECT_STREQ(save_status_hint(session_for("serial:/dev/ttyACM0")),
               "Only Save sends legacy settings");
  EXPECT_STREQ(save_status_hint(session_for("demo:1")),
               "Live changes use RAM. Save keeps them after power-off.");
}

TEST(DetailsSection, IdentityRowsAndActivity) {
  SettingsSnapshot s;
  s.identity.manufacturer = "Quendrel";
  s.identity.family = "mtorlu_hr";
  s.identity.firmware = "1.4.0";
  s.identity.model = 0x9209;
  s.identity.schema = 0xAB;
  s.identity.schema_revision = 3;
  s.state = {12, 10, true};
  auto rows = identity_rows(s);
  ASSERT_EQ(rows.size(), 9u);
  // The hardware revision has not been set at this point; setting it to 2 below makes the row show
  // the number.
  EXPECT_EQ(rows[3], (std::pair<std::string, std::string>{"Hardware revision", "Unspecified"}));
  // Model and schema are padded to eight upper-case hex digits, so 0x9209 becomes 00009209.
  EXPECT_EQ(rows[4].second, "00009209");
  EXPECT_EQ(rows[5].second, "000000AB · revision 3");
  EXPECT_EQ(rows[6].second, "1.0 · USB HID feature reports");
  EXPECT_EQ(rows[7].second, "12");
  // Row 7 is the current revision and row 8 the saved one, taken from the state {12, 10, true}.
  EXPECT_EQ(rows[8].second, "10");
  s.identity.hardware = 2;
  EXPECT_EQ(identity_rows(s)[3].second, "2");

  auto session = session_for("demo:1");
  for (int i = 0; i < 30; ++i) session.activity.push_back("entry " + std::to_string(i));
  // Takes the first eight entries of the list and keeps their order, so entries 8 to 29 are left
  // out.
  auto recent = recent_activity(session);
  ASSERT_EQ(recent.size(), 8u);
  EXPECT_EQ(recent.front(), "entry 0");
  EXPECT_EQ(recent.back(), "entry 7");
}

// "Connection details" belongs to its session: a new session shown in the same
// tab (one made again for the same device after a manual flash) starts closed.
TEST(DetailsSection, ConnectionDetailsOpenPerSessionNotPerTab) {
  testing::PageFrames frames({1220, 900});
  auto first = session_for("/dev/hidraw7");
  auto second = session_for("/dev/hidraw7");
  for (auto* s : {&first, &second}) {
    s->snapshot = one_parameter_snapshot();
    s->details_open = true;
  }
  // Both sessions have the same id, so a state remembered by path would carry over from one to the
  // other. The serial is the only value the test sets differently.
  first.firmware.serial = 1;
  second.firmware.serial = 2;
  // The draw function reads this pointer on each call, so reassigning it swaps the session inside
  // the same tab.
  DeviceSession* shown = &first;
  auto draw = [&] {
    ImGui::BeginChild("##tab", {0, 0});  // the same tab's page area for both
    device_page(*shown);
    ImGui::EndChild();
  };
  // Draws a frame before searching, because the text log reflects what was drawn and not the
  // session's state. The path serves as the sign that the details are open.
  auto path_shown = [&] {
    frames.frame(draw);
    return frames.texts().find("/dev/hidraw7") != std::string::npos;
  };
  EXPECT_FALSE(path_shown()) << "closed at first";
  // The header is the last plain panel on the page.
  std::optional<ImVec2> header;
  // Asks for the first match, the second and so on until there is none, which leaves the last one
  // in `header`.
  for (int i = 0;; ++i) {
    auto found = frames.find_colour(im_color(premultiplied(14, 19, 29, 77)), i);
    if (!found) break;
    header = found;
  }
  ASSERT_TRUE(header);
  frames.click(*header, draw);
  EXPECT_TRUE(path_shown());

  shown = &second;
  EXPECT_FALSE(path_shown()) << "a new session starts closed";
  shown = &first;
  EXPECT_TRUE(path_shown()) << "the first keeps its own";
}

// The worker's end of the command channel, held by the test so it can read what the page sends
// without running a thread.
struct Worker {
  Sender<DeviceCommand> sender;
  Receiver<DeviceCommand> receiver;
};

Worker attach_channel(DeviceSession& s) {
  auto [commands, received] = make_channel<DeviceCommand>();
  auto [events_out, events] = make_channel<DeviceEvent>();
  (void)events_out;
  // The sender is passed on without a move because the return below still needs it; the event
  // receiver belongs to the handle alone. The event sender goes away on return, so the session
  // gets no events.
  s.worker = WorkerHandle(commands, std::move(events));
  return {std::move(commands), std::move(received)};
}

TEST(ConflictNotice, UseDeviceValuesAndKeepMyEdits) {
  auto s = session_for("/dev/hidraw1");
  auto worker = attach_channel(s);
  s.snapshot = one_parameter_snapshot({9});
  // The edit started from 5 while the device now reports 9, which is the conflict to resolve.
  s.edits[EditKey(2, 1)] = {{5}, {6}, true};
  s.edits[EditKey(3, 1)] = {{1}, {2}, true};  // its parameter vanished
  s.attention = true;
  ASSERT_TRUE(has_conflict(s));

  // Keeping the edits takes the device's current value as the new starting point: {5}, {6} becomes
  // {9}, {6} with the conflict cleared. Resource 3 is not in the snapshot, so its edit has no
  // value to start from and stays in conflict.
  keep_my_edits(s);
  EXPECT_FALSE(s.attention);
  EXPECT_EQ(s.edits[EditKey(2, 1)], (PendingEdit{{9}, {6}, false}));
  EXPECT_TRUE(s.edits[EditKey(3, 1)].conflict) << "the notice stays for an edit without parameter";

  // Drops all edits, including the one without a parameter, and asks the worker for a fresh read.
  use_device_values(s);
  EXPECT_TRUE(s.edits.empty());
  auto sent = worker.receiver.try_recv();
  ASSERT_TRUE(sent);
  EXPECT_TRUE(std::holds_alternative<command::Refresh>(*sent.value));
}

// Covers both outcomes of the request: with a channel the command is queued, without a worker the
// hand-over is rolled back.
TEST(FirmwareHandOver, AFailedReleaseUndoesTheHandOver) {
  auto s = session_for("/dev/hidraw1");
  s.snapshot = one_parameter_snapshot();
  s.snapshot->state.revision = 77;
  {
    auto worker = attach_channel(s);
    request_release_for_update(s);
    EXPECT_TRUE(s.busy);
    auto sent = worker.receiver.try_recv();
    ASSERT_TRUE(sent);
    // The release carries the revision from the snapshot, 77 here.
    EXPECT_EQ(std::get<command::ReleaseForUpdate>(*sent.value).revision, 77u);
  }
  s.worker = WorkerHandle();  // the worker has ended
  // Puts the session in the middle of a hand-over, so that the checks below can tell a real reset
  // from flags that were never set.
  s.firmware.released = s.firmware.installing = s.firmware.awaiting_release = true;
  s.firmware.release_requested_at = Instant{};
  // This flag is shared by the whole process. The failing request must clear it, or it would stay
  // set for later tests in the same run.
  ASSERT_TRUE(FIRMWARE_UPDATE_RUNNING.try_set());
  request_release_for_update(s);
  // Busy was still true from the first request, so the failed one has to reset it.
  EXPECT_FALSE(s.busy);
  EXPECT_FALSE(s.firmware.released || s.firmware.installing || s.firmware.awaiting_release);
  EXPECT_FALSE(s.firmware.release_requested_at);
  EXPECT_EQ(s.firmware.notice, RELEASE_FAILED_NOTICE);
  EXPECT_FALSE(FIRMWARE_UPDATE_RUNNING.is_set());
}

TEST(ErrorNotice, ShowsTheErrorAndDismissClearsIt) {
  testing::PageFrames frames({900, 700});
  auto s = session_for("/dev/hidraw1");
  s.snapshot = one_parameter_snapshot();
  s.details_open = true;
  s.error = "Write refused: %s %n";  // a device text is never a format
  s.attention = true;
  auto body = [&] { section_body(s, *s.snapshot); };
  frames.frame(body);
  // The error text must appear unchanged; treated as a format string, its %s and %n would read or
  // write through arguments that do not exist.
  EXPECT_NE(frames.texts().find("Action needs attention"), std::string::npos);
  EXPECT_NE(frames.texts().find("Write refused: %s %n"), std::string::npos);
  EXPECT_NE(frames.texts().find("Change a value again to retry live settings."), std::string::npos);

  // The dismiss button is the first shape in this fill while the notice is shown.
  auto dismiss = frames.find_colour(im_color(premultiplied(14, 19, 29, 77)));
  ASSERT_TRUE(dismiss);
  frames.click(*dismiss, body);
  EXPECT_FALSE(s.error);

  // The same session now counts as a serial board. The error is set again because dismissing it
  // cleared the text.
  s.id = "serial:/dev/ttyACM0";
  s.error = "Board did not confirm";
  // Moves the pointer off the button, where a tooltip could cut off the text log.
  frames.move({1, 1});
  frames.frame(body);
  EXPECT_EQ(frames.texts().find("Change a value again"), std::string::npos)
      << "serial boards retry on Save";
}

// --- End to end: the page in headless frames over a real worker ---

// The demo device behind a recorder, so the test sees what reaches it.
class RecordingBackend final : public DeviceBackend {
 public:
  // Filled on the worker thread and read by the test, so both sides take the mutex. It is held by
  // shared pointer because the backend belongs to the worker, while the test still needs the log.
  struct Log {
    std::mutex mutex;
    std::vector<std::vector<ValueEdit>> writes;
    std::vector<std::uint32_t> saves;
    std::vector<std::vector<ValueEdit>> legacy_saves;
  };

  RecordingBackend(std::unique_ptr<DeviceBackend> inner, std::shared_ptr<Log> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}

  Result<SettingsSnapshot> legacy_save(const std::vector<ValueEdit>& edits,
                                       std::uint32_t revision) override {
    {
      // Records the call before forwarding it, so calls the device refuses are counted too. The
      // lock ends before the inner call and is not held while the device works.
      std::lock_guard lock(log_->mutex);
      log_->legacy_saves.push_back(edits);
    }
    return inner_->legacy_save(edits, revision);
  }
  Result<std::uint16_t> identify() override { return inner_->identify(); }
  Result<SettingsSnapshot> read() override { return inner_->read(); }
  Result<SettingsState> status() override { return inner_->status(); }
  Result<SettingsSnapshot> write(const std::vector<ValueEdit>& edits,
                                 std::uint32_t revision) override {
    {
      std::lock_guard lock(log_->mutex);
      log_->writes.push_back(edits);
    }
    return inner_->write(edits, revision);
  }
  Result<SettingsSnapshot> save(std::uint32_t revision) override {
    {
      std::lock_guard lock(log_->mutex);
      log_->saves.push_back(revision);
    }
    return inner_->save(revision);
  }

 private:
  std::unique_ptr<DeviceBackend> inner_;
  std::shared_ptr<Log> log_;
};

// One device session over a real worker thread, its page drawn in headless
// frames with the frame loop's upkeep before each.
class PageRun {
 public:
  // Copies the id for later frames, since the body moves the original into the session. Creating
  // the session also starts the worker, so whatever the opener uses must exist by then.
  PageRun(BackendOpener open, std::optional<DeviceEntry> entry, std::string id, ImVec2 size)
      : frames(size), id_(id) {
    SessionContext context;
    // Captures the opener by value because the context keeps this function beyond the current
    // call.
    context.spawn_worker = [open](const RepaintHandle& repaint,
                                  const std::optional<DeviceEntry>& device,
                                  const std::string& name) {
      WorkerOptions options;
      options.open = open;
      // A short command wait keeps the worker responsive while the tests poll.
      options.command_wait = std::chrono::milliseconds(5);
      return spawn_device_worker_with(options, repaint, device, name);
    };
    session = std::make_unique<DeviceSession>(
        new_device_session(context, std::move(entry), std::move(id), "Device"));
  }

  void frame() {
    // The upkeep comes first, so the page is drawn from the session as it stands after it.
    update_session(*session, id_);
    frames.frame([&] { device_page(*session); });
  }

  // Runs frames until `done` holds; real threads answer within moments.
  bool frames_until(const std::function<bool()>& done) {
    // Ten seconds is only the limit for a hang; the loop returns as soon as the condition holds.
    // At least one frame is drawn before the condition is tested. False means time ran out, so
    // callers assert on the result.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      frame();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // Hover, press and release each get their own frame, because ImGui buttons normally fire when
  // the mouse is released over the item that was pressed.
  void click(ImVec2 at) {
    frames.move(at);
    frame();
    frames.set_button(true);
    frame();
    frames.set_button(false);
    frame();
    frames.move({1, 1});  // off every tooltip: a tooltip window ends the text log
  }

  // The Save button is the lowest shape in the primary fill.
  std::optional<ImVec2> find_save_button() {
    std::optional<ImVec2> lowest;
    for (int i = 0;; ++i) {
      auto found = frames.find_colour(im_color(premultiplied(12, 47, 46, 118)), i);
      if (!found) return lowest;
      // Screen y grows downwards, so the largest y is the lowest shape. The result is empty if no
      // shape has this fill.
      if (!lowest || found->y > lowest->y) lowest = found;
    }
  }

  // Looks at the connection and at edits already sent, but not at edits still waiting in the
  // session. Tests that click a value therefore also wait for `edits` to be empty.
  bool idle() const { return session->ready && !session->busy && !session->sent_edits; }

  testing::PageFrames frames;
  std::unique_ptr<DeviceSession> session;

 private:
  std::string id_;
};

class DemoPage : public ::testing::Test {
 protected:
  // The opener ignores the device entry and wraps a new demo device each time it is called. A
  // failed creation is passed on as the opener's error.
  static BackendOpener recording_demo(std::shared_ptr<RecordingBackend::Log> log) {
    return [log](const std::optional<DeviceEntry>&) -> Result<std::unique_ptr<DeviceBackend>> {
      auto demo = DemoDevice::create();
      if (!demo) return fail(demo.error());
      return std::make_unique<RecordingBackend>(std::make_unique<DemoDevice>(std::move(*demo)),
                                                log);
    };
  }

  // Must stay declared before `run`, whose initializer hands it to the worker. The references
  // below in turn must follow `run`, since they bind to its members.
  std::shared_ptr<RecordingBackend::Log> log = std::make_shared<RecordingBackend::Log>();
  PageRun run{recording_demo(log), std::nullopt, "demo:1", {1220, 900}};
  testing::PageFrames& frames = run.frames;
  std::unique_ptr<DeviceSession>& session = run.session;

  void frame() { run.frame(); }
  bool frames_until(const std::function<bool()>& done) { return run.frames_until(done); }
  void click(ImVec2 at) { run.click(at); }
  std::optional<ImVec2> find_save_button() { return run.find_save_button(); }
  bool idle() const { return run.idle(); }
};

TEST_F(DemoPage, AnEditGoesLiveAndSaveSavesIt) {
  ASSERT_TRUE(frames_until([&] { return idle(); }));
  EXPECT_NE(frames.texts().find("Simulated device"), std::string::npos);
  EXPECT_NE(frames.texts().find("All changes saved"), std::string::npos);
  // With nothing changed there is nothing to save, so Save starts disabled.
  EXPECT_FALSE(save_enabled(*session, *session->snapshot));

  // The first preset swatch on the page belongs to the main ring's colour.
  auto swatch = frames.find_colour(im_color(rgb(93, 149, 255)));
  ASSERT_TRUE(swatch);
  click(*swatch);
  // Waits until the write is answered and its edit has left the session, so that the snapshot
  // holds the device's value.
  ASSERT_TRUE(frames_until([&] { return idle() && session->edits.empty(); }));
  {
    std::lock_guard lock(log->mutex);
    // One click must cause exactly one write holding only the clicked colour.
    ASSERT_EQ(log->writes.size(), 1u);
    EXPECT_EQ(log->writes[0], (std::vector<ValueEdit>{{0x0200, 1, {93, 149, 255}}}));
  }
  // Points into the session's snapshot, so it is used before another frame can replace that
  // snapshot.
  const Bytes* live = snapshot_value(*session->snapshot, 0x0200, 1);
  ASSERT_TRUE(live);
  EXPECT_EQ(*live, (Bytes{93, 149, 255}));
  EXPECT_TRUE(session->snapshot->state.dirty);
  frame();
  EXPECT_NE(frames.texts().find("Changes are live · not saved to EEPROM"), std::string::npos);
  ASSERT_TRUE(save_enabled(*session, *session->snapshot));

  auto save = find_save_button();
  ASSERT_TRUE(save);
  click(*save);
  ASSERT_TRUE(frames_until([&] { return idle() && !session->snapshot->state.dirty; }));
  {
    std::lock_guard lock(log->mutex);
    EXPECT_EQ(log->saves.size(), 1u);
    EXPECT_EQ(log->writes.size(), 1u) << "Save writes nothing of its own";
  }
  // The new demo starts at revision 1, the colour write makes it 2, and the save brings the saved
  // revision up to 2 as well.
  EXPECT_EQ(session->snapshot->state.persisted, session->snapshot->state.revision);
  frame();
  EXPECT_NE(frames.texts().find("Your settings are saved"), std::string::npos);
}

TEST_F(DemoPage, DetailsShowTheIdentity) {
  ASSERT_TRUE(frames_until([&] { return idle(); }));
  choose_section(*session, Section::Details);
  // Choosing a section only changes the session; the text log shows it after the next frame.
  frame();
  EXPECT_NE(frames.texts().find("DEVICE IDENTITY"), std::string::npos);
  EXPECT_NE(frames.texts().find("FFFF0001"), std::string::npos);
  EXPECT_NE(frames.texts().find("SESSION ACTIVITY"), std::string::npos);
}

// The same road against the simulated management device, byte for byte
// through the HID seam.
TEST(ManagementPage, AnEditGoesLiveAndSaveSavesIt) {
  auto device = sim::SimManagementDevice::create();
  auto bus = std::make_shared<sim::SimHidBus>();
  bus->plug(device, sim::management_interface("sim:1"));
  // Installed before the page starts its worker, so that the worker finds the simulated bus. Being
  // declared before `run`, it is also removed only after the page is gone.
  sim::ScopedHidHost installed(bus);
  DeviceEntry entry{"sim:1", "Sim Knob", "Quendrel", 0x1B4F, 0x9210, 2};
  // Waits between HID polls pass at once on a manual clock.
  auto hid_clock = std::make_shared<ManualClock>();
  // The opener shares ownership of the clock, which keeps the reference it passes on valid for as
  // long as the opener exists.
  BackendOpener open = [hid_clock](const std::optional<DeviceEntry>& e) {
    return open_device_backend(e, *hid_clock);
  };
  // Tall enough that the ring's colour row, the last card, is in view.
  PageRun run(open, entry, "sim:1", {1220, 1700});

  ASSERT_TRUE(run.frames_until([&] { return run.idle(); }));
  EXPECT_NE(run.frames.texts().find("Ready to configure"), std::string::npos);
  EXPECT_NE(run.frames.texts().find("Uptime  (read only)"), std::string::npos);
  EXPECT_FALSE(save_enabled(*run.session, *run.session->snapshot));

  auto swatch = run.frames.find_colour(im_color(rgb(93, 149, 255)));
  ASSERT_TRUE(swatch);
  // Counted relative to this point, so only writes caused by the click matter.
  std::size_t writes_before = device->count(ManagementCommand::WriteValues);
  run.click(*swatch);
  ASSERT_TRUE(run.frames_until([&] { return run.idle() && run.session->edits.empty(); }));
  EXPECT_EQ(device->count(ManagementCommand::WriteValues), writes_before + 1);
  // Checks the simulated device itself as well as the snapshot below, so a page that only updated
  // its own copy would fail.
  EXPECT_EQ(device->value(2, 1), (Bytes{93, 149, 255}));
  EXPECT_TRUE(device->state().dirty);
  EXPECT_EQ(*snapshot_value(*run.session->snapshot, 2, 1), (Bytes{93, 149, 255}));
  ASSERT_TRUE(save_enabled(*run.session, *run.session->snapshot));

  auto save = run.find_save_button();
  ASSERT_TRUE(save);
  run.click(*save);
  ASSERT_TRUE(run.frames_until([&] { return run.idle() && !run.session->snapshot->state.dirty; }));
  // An absolute count, which also shows that neither loading the page nor the live edit triggered
  // a save.
  EXPECT_EQ(device->count(ManagementCommand::SaveSettings), 1u);
  EXPECT_FALSE(device->state().dirty);
  run.frame();
  EXPECT_NE(run.frames.texts().find("Your settings are saved"), std::string::npos);
}

}  // namespace
}  // namespace vexa
