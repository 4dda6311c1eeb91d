/*
 * Drives the device worker through its command and event channels and compares what comes back,
 * rendered by describe() as one text line per event. Most tests put a scripted backend behind the
 * worker and check both the event sequence and the operations that reached the backend; the
 * integration tests run it on the demo device, a simulated HID bus and a simulated legacy board.
 * Time stands still unless a test advances the manual clock, so idle polls happen only where a
 * test asks for them. Scripted answers have to be queued before the command or clock step that
 * uses them.
 */
#include "worker/worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/repaint.h"
#include "legacy/legacy.h"
#include "support/fake_backend.h"
#include "support/legacy_board_sim.h"
#include "support/sim_management.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;
using testing::fake_snapshot;
using testing::FakeDeviceScript;

constexpr const char* SESSION = "/dev/hidraw7";
constexpr auto EVENT_WAIT = 5s;

// One line per event, so a whole sequence compares as a list.
std::string describe(const DeviceEvent& event, const std::string& session) {
  // A persisted revision of 1 is left out, so an expected line without a "p" part also asserts
  // that persisted is 1. Revision 2, persisted 2 and clean gives "r2 p2"; revision 3, persisted 1
  // and dirty gives "r3 dirty".
  auto state = [](const SettingsSnapshot& s) {
    std::string out = "r" + std::to_string(s.state.revision);
    if (s.state.persisted != 1) out += " p" + std::to_string(s.state.persisted);
    if (s.state.dirty) out += " dirty";
    return out;
  };
  return std::visit(
      [&](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        // A granted release carries no message and prints as "UpdateRelease()"; a refusal prints
        // its reason between the brackets.
        if constexpr (std::is_same_v<T, event::UpdateRelease>) {
          return "UpdateRelease(" + e.message.value_or("") + ")";
        } else if constexpr (std::is_same_v<T, event::Identifying>) {
          return "Identifying(" + std::to_string(e.duration_ms) + ")";
        } else if constexpr (std::is_same_v<T, event::Busy>) {
          return e.busy ? "Busy(true)" : "Busy(false)";
        } else if constexpr (std::is_same_v<T, event::LiveValues>) {
          return "LiveValues(" + state(e.snapshot) + ")";
        } else if constexpr (std::is_same_v<T, event::Snapshot>) {
          std::string out = "Snapshot(" + state(e.snapshot) + (e.initial ? ", initial" : "");
          // The session name is printed only when it differs from the expected one, so a worker
          // that reports the wrong session breaks the list comparison while correct lines stay
          // short.
          if (e.session_name != session) out += ", session " + e.session_name;
          return out + ")";
        } else if constexpr (std::is_same_v<T, event::Disconnected>) {
          return "Disconnected(" + e.message + ")";
        } else if constexpr (std::is_same_v<T, event::Info>) {
          return "Info(" + e.message + ")";
        } else {
          // Whatever is not named above lands here. A new event type with a message member would
          // print as Error, so give it a branch of its own.
          return "Error(" + e.message + ")";
        }
      },
      event);
}

// A worker on a scripted backend with a manual clock: it polls only when the
// test moves the clock.
struct WorkerRig {
  // Shared between the rig and the opener, so a test can still queue answers and inspect calls
  // while the worker holds the device. The snapshot given here, at revision 1, answers reads for
  // which nothing was queued.
  std::shared_ptr<FakeDeviceScript> script = std::make_shared<FakeDeviceScript>(fake_snapshot(1));
  // The worker gets this clock by address, so the rig must stay in place once start() has run.
  ManualClock clock;
  RepaintHandle ui = RepaintHandle::create();
  std::string session = SESSION;
  Sender<DeviceCommand> commands;
  Receiver<DeviceEvent> events;
  // Counts received events only; timeouts and the end of the channel do not add to it. That makes
  // it comparable with the number of repaint requests.
  std::size_t seen = 0;

  // The name is the session the worker reports, while the entry path stays SESSION. Tests can
  // therefore vary the session without changing which device is described.
  void start(std::string name = SESSION) {
    session = name;
    WorkerOptions options;
    options.open = FakeDeviceScript::opener(script);
    options.clock = &clock;
    // A short wait keeps the worker loop turning, so it notices an advanced clock soon and idle()
    // spans many turns.
    options.command_wait = 1ms;
    DeviceEntry entry;
    entry.path = SESSION;
    auto [tx, rx] = spawn_device_worker_with(options, ui, entry, name);
    commands = std::move(tx);
    events = std::move(rx);
  }

  // The next event, "<closed>" once the worker has ended, or "<timeout>".
  std::string next(std::chrono::steady_clock::duration wait = EVENT_WAIT) {
    auto got = events.recv_timeout(wait);
    // Sits in the common read path so that each test reading to the end of the channel checks the
    // closing order too. A device that never opened passes, because there is nothing to close.
    if (got.status == RecvStatus::Closed) {
      // The device must be closed by the time the channel ends.
      EXPECT_TRUE(!script->opened() || script->closed())
          << "event channel ended before the device was closed";
      return "<closed>";
    }
    if (!got) return "<timeout>";
    ++seen;
    return describe(*got.value, session);
  }

  // The list has n entries even when events are missing: "<timeout>" or "<closed>" fills the gap,
  // and the comparison then shows where the sequence broke off.
  std::vector<std::string> take(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(next());
    return out;
  }

  // Consumes the three events of a successful connection, so the next read starts with whatever
  // the test itself causes.
  std::vector<std::string> connect(std::string name = SESSION) {
    start(std::move(name));
    return take(3);
  }

  // Everything up to the end of the worker.
  std::vector<std::string> rest() {
    // Both end markers stop the loop and are left out of the list. Where the end itself matters,
    // compare next() with "<closed>" or check closed() on the script.
    std::vector<std::string> out;
    for (auto e = next(); e != "<closed>" && e != "<timeout>"; e = next()) out.push_back(e);
    return out;
  }

  // Lets the worker loop run a while without commands.
  static void idle() { std::this_thread::sleep_for(30ms); }
};

const std::vector<std::string> CONNECTED = {
    "Snapshot(r1, initial)", "Info(Connected. Settings read from device.)", "Busy(false)"};

TEST(WorkerConnect, SendsFirstSnapshotInfoAndBusy) {
  WorkerRig rig;
  EXPECT_EQ(rig.connect(), CONNECTED);
  // Connecting costs one full read and no separate status query.
  EXPECT_EQ(rig.script->operations(), std::vector<std::string>{"read"});
}

TEST(WorkerConnect, DemoSessionSaysOffline) {
  WorkerRig demo;
  // The "demo:" session name selects the offline text here; the entry still carries the SESSION
  // path and the backend is the same scripted one.
  EXPECT_EQ(demo.connect("demo:1"),
            (std::vector<std::string>{"Snapshot(r1, initial)",
                                      "Info(Offline demo. No USB device is being changed.)",
                                      "Busy(false)"}));
}

TEST(WorkerConnect, FailedOpenOrFirstReadDisconnects) {
  WorkerRig open_fails;
  open_fails.script->fail_open(Error("Device busy").context("Cannot open HID device"));
  open_fails.start();
  // The context added last is printed first, ahead of the underlying cause. Disconnected is the
  // sole event: no Busy(false) follows a connection that never came up.
  EXPECT_EQ(open_fails.rest(),
            std::vector<std::string>{"Disconnected(Could not connect: Cannot open HID device: "
                                     "Device busy)"});
  EXPECT_TRUE(open_fails.script->calls().empty());

  WorkerRig read_fails;
  read_fails.script->queue_read(fail("Request timed out"));
  read_fails.start();
  EXPECT_EQ(read_fails.rest(),
            std::vector<std::string>{"Disconnected(Could not connect: Request timed out)"});
  // Here the open succeeded and only the first read failed, so the worker still has a device to
  // close.
  EXPECT_TRUE(read_fails.script->closed());
}

// Each command against a scripted backend, from a connected worker at
// revision 1, scripted after the first read. Workers that keep running are closed afterwards, which
// must add no event.
struct CommandCase {
  const char* name;
  // Runs after the connection is up, so queued answers go to the command under test and not to the
  // first read.
  std::function<void(FakeDeviceScript&)> script;
  std::function<DeviceCommand()> command;
  std::vector<std::string> events;
  // True when the worker stops by itself after the listed events, false when it must still be
  // running and accept a Close.
  bool ends;
  std::vector<std::string> operations;  // after the first read
};

// Builds a list with a single one-byte edit, so the cases differ only in the value they send.
std::vector<ValueEdit> channel_edit(std::uint8_t v) { return {{0x0100, 2, {v}}}; }

// The table is built on first use and handed out by reference. Each case holds functions instead
// of ready commands, so every run gets a fresh command and scripts its own backend.
const std::vector<CommandCase>& command_cases() {
  static const std::vector<CommandCase> cases = {
      {"refresh",
       [](auto& s) { s.queue_read(fake_snapshot(4)); },
       [] { return command::Refresh{}; },
       {"Busy(true)", "Snapshot(r4)", "Info(Settings refreshed from device)", "Busy(false)"},
       false,
       {"read"}},
      {"write",
       [](auto& s) { s.queue_write(fake_snapshot(2, true)); },
       [] {
         // A write answers with LiveValues, whereas refresh, both kinds of save and recovery reads
         // answer with a Snapshot.
         return command::Write{channel_edit(5), 1};
       },
       {"Busy(true)", "LiveValues(r2 dirty)",
        "Info(Changes are live. Save to keep them after power-off.)", "Busy(false)"},
       false,
       {"write"}},
      {"save",
       [](auto& s) { s.queue_save(fake_snapshot(1)); },
       [] { return command::Save{1}; },
       {"Busy(true)", "Snapshot(r1)", "Info(Settings saved to device)", "Busy(false)"},
       false,
       {"save"}},
      {"legacy save",
       [](auto& s) { s.queue_legacy_save(fake_snapshot(2)); },
       [] {
         return command::LegacySave{channel_edit(3), 1};
       },
       {"Busy(true)", "Snapshot(r2)",
        "Info(Serial settings sent on Save and confirmed by the device)", "Busy(false)"},
       false,
       {"legacy_save"}},
      {"write refused, device readable",
       [](auto& s) {
         // After a refused command the worker reports the error first and then reads the device
         // again, so the receiver ends up with real values instead of the rejected edit.
         s.queue_write(fail(Error("Stale settings revision").context("Device refused write")));
         // Revision 3 and the dirty flag differ from the connected state, which proves that the
         // Snapshot comes from this recovery read and not from older values.
         s.queue_read(fake_snapshot(3, true));
       },
       [] {
         return command::Write{channel_edit(5), 1};
       },
       {"Busy(true)", "Error(Device refused write: Stale settings revision)", "Snapshot(r3 dirty)",
        "Busy(false)"},
       false,
       {"write", "read"}},
      {"save fails, device gone",
       [](auto& s) {
         // The recovery read decides whether the device is gone. When it fails as well, the worker
         // ends with Disconnected and sends no Busy(false); the read's own error text does not
         // appear.
         s.queue_save(fail("HID write failed"));
         s.queue_read(fail("HID read failed"));
       },
       [] { return command::Save{1}; },
       {"Busy(true)", "Error(HID write failed)", "Disconnected(Connection lost)"},
       true,
       {"save", "read"}},
      {"legacy save unsupported",
       [](auto& s) { s.queue_legacy_save(fail(LEGACY_SAVE_UNSUPPORTED)); },
       [] {
         // No read is queued, so the recovery read gets the script's default snapshot at revision
         // 1.
         return command::LegacySave{channel_edit(3), 1};
       },
       {"Busy(true)", "Error(This connection does not support legacy serial Save)", "Snapshot(r1)",
        "Busy(false)"},
       false,
       {"legacy_save", "read"}},
      {"identify",
       [](auto& s) { s.queue_identify(std::uint16_t{2400}); },
       [] { return command::IdentifyLed{}; },
       {"Identifying(2400)"},
       false,
       {"identify"}},
      {"identify unsupported",
       [](auto& s) { s.queue_identify(fail("LED identification is not supported")); },
       [] { return command::IdentifyLed{}; },
       {"Info(LED identification unavailable: LED identification is not supported)"},
       false,
       {"identify"}},
      {"release for update",
       [](auto& s) {
         // The fields are revision, persisted revision and dirty flag. Release is granted because
         // the revision equals the 1 in the command and nothing is unsaved; the worker then ends
         // without a Busy event.
         s.queue_status(SettingsState{1, 1, false});
       },
       [] { return command::ReleaseForUpdate{1}; },
       {"UpdateRelease()"},
       true,
       {"status"}},
      {"release refused, stale revision",
       [](auto& s) {
         // The device is at revision 2 but the command names 1, so the release is refused even
         // though the settings are clean. The worker keeps the device and goes on running.
         s.queue_status(SettingsState{2, 1, false});
       },
       [] { return command::ReleaseForUpdate{1}; },
       {"UpdateRelease(Settings changed before the update. Review the live values and save "
        "them before trying again.)",
        "Busy(false)"},
       false,
       {"status"}},
      {"release refused, dirty",
       [](auto& s) {
         // The revision matches this time; the dirty flag alone is enough to refuse.
         s.queue_status(SettingsState{1, 1, true});
       },
       [] { return command::ReleaseForUpdate{1}; },
       {"UpdateRelease(Settings changed before the update. Review the live values and save "
        "them before trying again.)",
        "Busy(false)"},
       false,
       {"status"}},
      {"release refused, status fails",
       [](auto& s) { s.queue_status(fail(Error("Timed out").context("Settings status"))); },
       [] { return command::ReleaseForUpdate{1}; },
       {"UpdateRelease(Settings status: Timed out)", "Busy(false)"},
       false,
       {"status"}},
      {"close", [](auto&) {}, [] { return command::Close{}; }, {}, true, {}},
  };
  return cases;
}

TEST(WorkerCommands, EventSequences) {
  for (const auto& c : command_cases()) {
    SCOPED_TRACE(c.name);
    WorkerRig rig;
    ASSERT_EQ(rig.connect(), CONNECTED);
    c.script(*rig.script);  // the worker idles: nothing polls on a still clock
    rig.commands.send(c.command());
    // Takes just the expected number of events. A surplus one shows up in the checks below, as
    // something other than "<closed>" or as a non-empty rest().
    auto events = rig.take(c.events.size());
    EXPECT_EQ(events, c.events);
    if (c.ends) {
      EXPECT_EQ(rig.next(), "<closed>");
    } else {
      // Checked before Close is sent, since afterwards a closed device would no longer tell
      // whether the command had ended the worker by mistake.
      EXPECT_FALSE(rig.script->closed());
      rig.commands.send(command::Close{});
      EXPECT_EQ(rig.rest(), std::vector<std::string>{});
    }
    auto operations = rig.script->operations();
    // Drops the read made while connecting, which the cases do not list. The connection assertion
    // above means there is such an entry to erase.
    operations.erase(operations.begin());
    EXPECT_EQ(operations, c.operations);
    EXPECT_TRUE(rig.script->closed());
    // Every event asked for a repaint.
    EXPECT_EQ(rig.ui.requests(), rig.seen);
  }
}

TEST(WorkerCommands, EditsAndRevisionReachTheBackend) {
  WorkerRig rig;
  // Queuing before connecting is fine here because answers are queued per operation: the first
  // read does not use up a write answer.
  rig.script->queue_write(fake_snapshot(8));
  rig.connect();
  rig.commands.send(command::Write{{{0x0100, 2, {9}}, {0x0200, 1, {1, 2, 3}}}, 7});
  // Waiting for all four events of the write makes sure the backend call has happened before the
  // calls are inspected. Entry 0 is then the first read and entry 1 the write.
  rig.take(4);
  auto calls = rig.script->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].revision, 7u);
  EXPECT_EQ(calls[1].edits, (std::vector<ValueEdit>{{0x0100, 2, {9}}, {0x0200, 1, {1, 2, 3}}}));
}

TEST(WorkerCommands, CommandsRunInArrivalOrder) {
  WorkerRig rig;
  rig.connect();
  rig.script->queue_read(fake_snapshot(2));
  rig.script->queue_write(fake_snapshot(3));
  // The commands are sent back to back without waiting. The single event list below shows that
  // each one finishes, up to its Busy(false), before the next begins.
  rig.commands.send(command::Refresh{});
  rig.commands.send(command::Write{channel_edit(4), 2});
  rig.commands.send(command::Release{});  // reply channel unused: a failed send is ignored
  EXPECT_EQ(rig.rest(),
            (std::vector<std::string>{
                "Busy(true)", "Snapshot(r2)", "Info(Settings refreshed from device)", "Busy(false)",
                "Busy(true)", "LiveValues(r3)",
                "Info(Changes are live. Save to keep them after power-off.)", "Busy(false)"}));
  EXPECT_EQ(rig.script->operations(), (std::vector<std::string>{"read", "read", "write"}));
}

TEST(WorkerRelease, DeviceIsClosedBeforeTheReply) {
  WorkerRig rig;
  rig.connect();
  auto [reply_tx, reply_rx] = make_channel<Signal>();
  rig.commands.send(command::Release{std::move(reply_tx)});
  // The reply is the signal that the device may be used by someone else, so the device has to be
  // closed already when it arrives. Checking after this wait tests that order.
  auto reply = reply_rx.recv_timeout(EVENT_WAIT);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(rig.script->closed());
  EXPECT_EQ(rig.rest(), std::vector<std::string>{});
}

TEST(WorkerRelease, DroppedCommandSenderEndsSilently) {
  WorkerRig rig;
  rig.connect();
  // Assigning an empty sender destroys the rig's own one, which ends the worker as Close would.
  // The count of 3 below confirms that nothing followed the connection events.
  rig.commands = Sender<DeviceCommand>();
  EXPECT_EQ(rig.next(), "<closed>");
  EXPECT_EQ(rig.seen, 3u);
}

TEST(WorkerRelease, DroppedEventReceiverDoesNotEndTheWorker) {
  WorkerRig rig;
  rig.connect();
  // From here on the worker's events have no receiver. It must still carry out commands, so the
  // reply to Release serves as proof that the earlier Refresh has run.
  rig.events = Receiver<DeviceEvent>();
  rig.commands.send(command::Refresh{});
  auto [reply_tx, reply_rx] = make_channel<Signal>();
  rig.commands.send(command::Release{std::move(reply_tx)});
  ASSERT_TRUE(reply_rx.recv_timeout(EVENT_WAIT));
  EXPECT_EQ(rig.script->operations(), (std::vector<std::string>{"read", "read"}));
  EXPECT_TRUE(rig.script->closed());
}

TEST(WorkerPoll, UnchangedRevisionCopiesTheStateWithoutARead) {
  WorkerRig rig;
  // Connecting makes no status query, so this answer stays queued until the first poll.
  rig.script->queue_status(SettingsState{1, 1, true});
  rig.connect();
  // One millisecond short of the 1500 ms poll interval. The idle time gives the worker a chance to
  // poll too early, and the operations check would then show a status call.
  rig.clock.advance(1499ms);
  WorkerRig::idle();
  EXPECT_EQ(rig.script->operations(), std::vector<std::string>{"read"});
  rig.clock.advance(1ms);
  // The dirty flag comes from the status answer while the values are those already held, so no
  // second read appears in the operations.
  EXPECT_EQ(rig.next(), "Snapshot(r1 dirty)");
  EXPECT_EQ(rig.script->operations(), (std::vector<std::string>{"read", "status"}));
}

TEST(WorkerPoll, MovedRevisionReadsEverything) {
  WorkerRig rig;
  rig.script->queue_status(SettingsState{5, 1, true});
  // Reads are answered in queue order: this one serves the connection and the next one serves the
  // poll. The status reports revision 5 against the held 1, and that mismatch triggers the full
  // read.
  rig.script->queue_read(fake_snapshot(1));
  rig.script->queue_read(fake_snapshot(5, true));
  rig.connect();
  rig.clock.advance(1500ms);
  EXPECT_EQ(rig.next(), "Snapshot(r5 dirty)");
  EXPECT_EQ(rig.script->operations(), (std::vector<std::string>{"read", "status", "read"}));
  // Idle polls go on, each with a Snapshot even when nothing changed.
  rig.script->queue_status(SettingsState{5, 1, true});
  rig.script->set_fallback(fake_snapshot(5, true));
  rig.clock.advance(1500ms);
  EXPECT_EQ(rig.next(), "Snapshot(r5 dirty)");
}

TEST(WorkerPoll, TimerRestartsAfterBusyCommandsButNotIdentify) {
  WorkerRig rig;
  rig.connect();
  rig.clock.advance(1000ms);
  // Sent 1000 ms into the interval; finishing this command starts the 1500 ms count again.
  rig.commands.send(command::Refresh{});
  rig.take(4);
  rig.clock.advance(1000ms);  // 2 s since connecting, 1 s since the refresh
  WorkerRig::idle();
  EXPECT_EQ(rig.script->operations(), (std::vector<std::string>{"read", "read"}));

  rig.commands.send(command::IdentifyLed{});
  // Nothing was queued for identify, so the duration is the script's default answer.
  EXPECT_EQ(rig.next(), "Identifying(1000)");
  // Now 1500 ms have passed since the refresh but only 500 ms since the identify. The poll below
  // arrives only if identify left the timer alone.
  rig.clock.advance(500ms);
  EXPECT_EQ(rig.next(), "Snapshot(r1)");
  EXPECT_EQ(rig.script->operations(),
            (std::vector<std::string>{"read", "read", "identify", "status"}));
}

TEST(WorkerPoll, FailuresEndTheWorker) {
  WorkerRig status_fails;
  status_fails.script->queue_status(fail("Device removed"));
  status_fails.connect();
  status_fails.clock.advance(1500ms);
  // A failed poll ends the worker at once, with no Error event before Disconnected. This differs
  // from a failed command, which gets a recovery read first.
  EXPECT_EQ(status_fails.rest(),
            std::vector<std::string>{"Disconnected(Device unavailable: Device removed)"});

  WorkerRig read_fails;
  // Revision 2 differs from the connected 1, so the poll goes on to a full read. The first queued
  // read is used by the connection and the failing one by the poll.
  read_fails.script->queue_status(SettingsState{2, 1, true});
  read_fails.script->queue_read(fake_snapshot(1));
  read_fails.script->queue_read(fail("Device removed"));
  read_fails.connect();
  read_fails.clock.advance(1500ms);
  EXPECT_EQ(read_fails.rest(),
            std::vector<std::string>{"Disconnected(Device unavailable: Device removed)"});
}

// A worker started with the real opener, read as event lines.
struct RealWorker {
  // The worker gets this clock by address and the opener below captures the object itself, so a
  // RealWorker must not be copied or moved.
  ManualClock clock;
  ManualClock device_clock;  // the HID session's waits between polls pass instantly
  RepaintHandle ui = RepaintHandle::create();
  std::string session;
  Sender<DeviceCommand> commands;
  Receiver<DeviceEvent> events;
  std::size_t seen = 0;

  RealWorker(std::optional<DeviceEntry> entry, std::string name) : session(std::move(name)) {
    WorkerOptions options;
    options.clock = &clock;
    options.command_wait = 1ms;
    // Wraps the real opener only to hand it the separate device clock. Were the poll clock shared,
    // waits inside the device session could move it and set off idle polls.
    options.open = [this](const std::optional<DeviceEntry>& e) {
      return open_device_backend(e, device_clock);
    };
    std::tie(commands, events) = spawn_device_worker_with(options, ui, std::move(entry), session);
  }
  std::string next() {
    auto got = events.recv_timeout(EVENT_WAIT);
    // Has no check that the device was closed first, as there is no script to ask; tests look at
    // the simulated device where they need that.
    if (!got) return got.status == RecvStatus::Closed ? "<closed>" : "<timeout>";
    ++seen;
    return describe(*got.value, session);
  }
  std::vector<std::string> take(std::size_t n) {
    std::vector<std::string> out;
    while (n--) out.push_back(next());
    return out;
  }
};

// The product id matters for serial entries, where it selects the legacy product; the other
// entries leave it at 0.
DeviceEntry entry_at(std::string path, std::uint16_t product_id = 0) {
  DeviceEntry entry;
  entry.path = std::move(path);
  entry.product_id = product_id;
  return entry;
}

TEST(WorkerIntegration, DemoDeviceEndToEnd) {
  // With no entry at all, the real opener supplies the demo device.
  RealWorker w(std::nullopt, "demo:1");
  EXPECT_EQ(w.take(3), (std::vector<std::string>{
                           "Snapshot(r1, initial)",
                           "Info(Offline demo. No USB device is being changed.)", "Busy(false)"}));
  w.commands.send(command::Write{{{0x0100, 2, {5}}}, 1});
  EXPECT_EQ(w.take(4),
            (std::vector<std::string>{"Busy(true)", "LiveValues(r2 dirty)",
                                      "Info(Changes are live. Save to keep them after power-off.)",
                                      "Busy(false)"}));
  // The value 17 is out of range, so the write fails and the recovery read shows revision 2 still
  // dirty from the accepted write.
  w.commands.send(command::Write{{{0x0100, 2, {17}}}, 2});
  EXPECT_EQ(w.take(4),
            (std::vector<std::string>{"Busy(true)", "Error(MIDI channel is outside its range)",
                                      "Snapshot(r2 dirty)", "Busy(false)"}));
  // Revision 2 is current, yet the release is refused because the earlier write has not been
  // saved.
  w.commands.send(command::ReleaseForUpdate{2});
  EXPECT_EQ(w.take(2), (std::vector<std::string>{
                           "UpdateRelease(Settings changed before the update. Review the live "
                           "values and save them before trying again.)",
                           "Busy(false)"}));
  w.commands.send(command::Save{2});
  // Saving keeps revision 2, raises the persisted revision from 1 to 2 and clears the dirty flag,
  // hence "r2 p2".
  EXPECT_EQ(w.take(4), (std::vector<std::string>{"Busy(true)", "Snapshot(r2 p2)",
                                                 "Info(Settings saved to device)", "Busy(false)"}));
  w.commands.send(command::IdentifyLed{});
  EXPECT_EQ(w.next(), "Identifying(2400)");
  w.commands.send(command::LegacySave{{}, 2});
  EXPECT_EQ(w.take(4),
            (std::vector<std::string>{"Busy(true)",
                                      "Error(This connection does not support legacy serial Save)",
                                      "Snapshot(r2 p2)", "Busy(false)"}));
  w.clock.advance(1500ms);
  EXPECT_EQ(w.next(), "Snapshot(r2 p2)");
  // The same request as before the save now succeeds, since the revision matches and nothing is
  // unsaved.
  w.commands.send(command::ReleaseForUpdate{2});
  EXPECT_EQ(w.next(), "UpdateRelease()");
  EXPECT_EQ(w.next(), "<closed>");
  EXPECT_EQ(w.ui.requests(), w.seen);
}

// The real opener on a management device behind the simulated HID bus.
TEST(WorkerIntegration, ManagementDeviceEndToEnd) {
  auto device = sim::SimManagementDevice::create();
  auto bus = std::make_shared<sim::SimHidBus>();
  bus->plug(device, sim::management_interface("sim:7"));
  // Has to be installed before the worker starts, because the real opener finds the device through
  // this host. Being declared earlier, it also outlives the worker object.
  sim::ScopedHidHost installed(bus);

  RealWorker w(entry_at("sim:7"), "sim:7");
  EXPECT_EQ(w.take(3), CONNECTED);
  EXPECT_EQ(device->open_handles(), 1);

  w.commands.send(command::Write{{{0, 2, {5}}}, 1});
  EXPECT_EQ(w.take(4),
            (std::vector<std::string>{"Busy(true)", "LiveValues(r2 dirty)",
                                      "Info(Changes are live. Save to keep them after power-off.)",
                                      "Busy(false)"}));
  // Looks at the device itself, so the event text is not the only evidence that the write arrived.
  EXPECT_EQ(device->value(0, 2), Bytes{5});

  // A write on a revision the device has left is refused; the page gets the
  // device's real values back.
  w.commands.send(command::Write{{{0, 2, {6}}}, 1});
  auto refused = w.take(4);
  ASSERT_EQ(refused.size(), 4u);
  EXPECT_EQ(refused[0], "Busy(true)");
  EXPECT_TRUE(
      refused[1].starts_with("Error(Device settings changed; read them before applying "
                             "again (code 0109, revision 2, parameter "))
      << refused[1];
  EXPECT_EQ(refused[2], "Snapshot(r2 dirty)");
  EXPECT_EQ(refused[3], "Busy(false)");
  EXPECT_EQ(device->value(0, 2), Bytes{5});

  // Another tool changes the device; the idle poll notices and reads it all.
  device->external_write(0, 2, {9});
  // The worker holds revision 2 and the external write moved the device to 3, so the poll reads
  // everything instead of just copying the state.
  w.clock.advance(1500ms);
  EXPECT_EQ(w.next(), "Snapshot(r3 dirty)");

  w.commands.send(command::Save{3});
  EXPECT_EQ(w.take(4), (std::vector<std::string>{"Busy(true)", "Snapshot(r3 p3)",
                                                 "Info(Settings saved to device)", "Busy(false)"}));

  // Unplugged during a command: the recovery read fails too.
  device->configure([](sim::SimFaults& f) { f.unplugged = true; });
  w.commands.send(command::Refresh{});
  // Three events come before the end of the channel, so the fourth entry is the "<closed>" marker.
  // After that the device must have no open handles left.
  auto lost = w.take(4);
  ASSERT_EQ(lost.size(), 4u);
  EXPECT_EQ(lost[0], "Busy(true)");
  EXPECT_TRUE(lost[1].starts_with("Error(")) << lost[1];
  EXPECT_EQ(lost[2], "Disconnected(Connection lost)");
  EXPECT_EQ(lost[3], "<closed>");
  EXPECT_EQ(device->open_handles(), 0);
}

// A legacy board on a pty behind a worker: no LED identification, settings
// go out on Save and come back confirmed.
TEST(WorkerIntegration, LegacyBoardEndToEnd) {
  auto board = sim::LegacyBoardSim::start({});
  ManualClock clock;
  WorkerOptions options;
  options.clock = &clock;
  options.command_wait = 1ms;
  // Opens the legacy backend directly instead of through the general opener, because the port
  // function has to be replaced. The entry is dereferenced unchecked, so this opener needs a
  // worker started with an entry.
  options.open =
      [](const std::optional<DeviceEntry>& entry) -> Result<std::unique_ptr<DeviceBackend>> {
    LegacyOptions legacy;
    legacy.drain_reads = 2;
    legacy.open_port = sim::modem_lines_stand_in();  // a pty has no modem lines
    auto backend = open_legacy_device(*entry, legacy);
    if (!backend) return fail(backend.error());
    // The explicit conversion to the base-class pointer passes ownership on in the type the worker
    // expects.
    return std::unique_ptr<DeviceBackend>(std::move(*backend));
  };
  auto ui = RepaintHandle::create();
  const std::string name = board->entry().path;
  auto [commands, events] = spawn_device_worker_with(options, ui, board->entry(), name);
  // The init-capture gives the structured binding a name of its own inside the lambda, since
  // capturing such bindings directly is not allowed before C++20.
  auto next = [&, &events = events] {
    auto got = events.recv_timeout(EVENT_WAIT);
    return got ? describe(*got.value, name) : std::string("<none>");
  };
  // Read raw instead of through describe(), because the board's starting revision is not fixed
  // here and the save below has to name it.
  auto first = events.recv_timeout(EVENT_WAIT);
  ASSERT_TRUE(first);
  // Points into the received event, so that event must stay alive while the pointer is used; the
  // revision is copied out for later.
  auto* snapshot = std::get_if<event::Snapshot>(&*first.value);
  ASSERT_NE(snapshot, nullptr);
  EXPECT_TRUE(snapshot->initial);
  const auto revision = snapshot->snapshot.state.revision;
  EXPECT_EQ(next(), "Info(Connected. Settings read from device.)");
  EXPECT_EQ(next(), "Busy(false)");

  commands.send(command::IdentifyLed{});
  EXPECT_EQ(next(), "Info(LED identification unavailable: LED identification is not supported)");

  // 256 is 0x0100, the same target as in the other edits. The simulated board's own status below
  // confirms that the 7 arrived.
  commands.send(command::LegacySave{{{256, 2, {7}}}, revision});
  EXPECT_EQ(next(), "Busy(true)");
  EXPECT_TRUE(next().starts_with("Snapshot(r"));
  EXPECT_EQ(next(), "Info(Serial settings sent on Save and confirmed by the device)");
  EXPECT_EQ(next(), "Busy(false)");
  EXPECT_EQ(board->status().channel, 7);
  commands.send(command::Close{});
  EXPECT_EQ(events.recv_timeout(EVENT_WAIT).status, RecvStatus::Closed);
}

// Entries reach the backend their path names.
TEST(WorkerIntegration, EntriesPickTheirConnection) {
  auto bus = std::make_shared<sim::SimHidBus>();
  sim::ScopedHidHost installed(bus);
  struct Case {
    DeviceEntry entry;
    std::string starts;
  };
  // The known product gets as far as opening the port, while 0x1234 is rejected as a product
  // first. Expected texts are prefixes because the rest can depend on the system.
  const std::vector<Case> cases = {
      {entry_at("serial:/dev/vexa-no-such-port", 0x9209),
       "Disconnected(Could not connect: Cannot open legacy serial port; close other serial "
       "tools and retry"},
      {entry_at("serial:/dev/vexa-no-such-port", 0x1234),
       "Disconnected(Could not connect: Unknown legacy product)"},
      {entry_at("sim:absent"), "Disconnected(Could not connect: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.path);
    RealWorker w(c.entry, c.entry.path);
    auto first = w.next();
    EXPECT_TRUE(first.starts_with(c.starts)) << first;
    EXPECT_EQ(w.next(), "<closed>");
  }
  // The failed open counts as well, so exactly one shows that neither serial entry was tried on
  // the HID bus.
  EXPECT_EQ(bus->opens(), 1u);  // only the last entry went to the HID bus
}

}  // namespace
}  // namespace vexa
