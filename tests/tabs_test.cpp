/*
 * Drives device sessions, and the tabs that hold them, with fake workers and a hand-moved clock
 * instead of hardware and real time. A test plays the worker either by passing events straight to
 * apply_event or by queueing them on the fake and letting update_session drain them. It then reads
 * back what the session sent with take_commands, which empties the queue, so a later call shows
 * just the newer commands. Edits are keyed by resource and parameter id, and a write in flight
 * holds back the next one until its answer arrives.
 */
#include "tabs/tabs.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/fake_workers.h"
#include "tabs/session.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;
using testing::FakeWorkers;
using testing::holds;

// One resource, id 1, with the one-byte parameters 2 and 3 holding a and b, so tests address edits
// as {1, 2} and {1, 3}. The default revision 7 is the number a first write is expected to carry.
SettingsSnapshot snapshot_with(std::uint8_t a, std::uint8_t b, std::uint32_t revision = 7) {
  SettingsSnapshot s;
  s.identity.product = "Knob One";
  s.state.revision = revision;
  ResourceDescriptor r;
  r.id = 1;
  ParameterDescriptor p2;
  p2.id = 2;
  p2.value = {a};
  ParameterDescriptor p3;
  p3.id = 3;
  p3.value = {b};
  r.parameters = {p2, p3};
  s.resources = {r};
  return s;
}

class SessionTest : public ::testing::Test {
 protected:
  // The context keeps the clock's address, so the clock is declared before it and outlives it.
  // Sessions built in a test body are gone before any of these members.
  SessionTest() {
    context.clock = &clock;
    context.repaint = RepaintHandle::create();
    context.spawn_worker = workers.spawner();
  }

  // A session whose worker connected: first snapshot, greeting, idle.
  DeviceSession ready_session(std::string id = "DevSrvsID:42") {
    DeviceSession s =
        new_device_session(context, DeviceEntry{id, "Knob", "Quendrel", 0x1209, 1, 1}, id, "Knob");
    // The closing true marks the first snapshot of a worker, which makes the session ready. Its
    // values 10 and 20 are the base values that later edits in these tests start from.
    apply_event(s, id, event::Snapshot{snapshot_with(10, 20), id, true});
    apply_event(s, id, event::Info{"Connected. Settings read from device."});
    // A new session starts busy, and a busy session sends no live write, so without this event the
    // flush tests would have nothing to see.
    apply_event(s, id, event::Busy{false});
    return s;
  }

  ManualClock clock;
  FakeWorkers workers;
  SessionContext context;
};

TEST_F(SessionTest, NewSessionStartsBusyWithItsWorkerNamedAfterTheId) {
  DeviceSession s = new_device_session(context, std::nullopt, "demo:1", "Drevan demo");
  EXPECT_TRUE(s.busy);
  EXPECT_FALSE(s.ready || s.attention || s.identify_on_view || s.details_open);
  EXPECT_FALSE(s.snapshot || s.sent_edits || s.error || s.last_write_at || s.grace_until);
  ASSERT_EQ(workers.size(), 1u);
  EXPECT_EQ(workers.last().name, "demo:1");
  EXPECT_FALSE(workers.last().entry);
}

TEST_F(SessionTest, DroppingTheSessionTellsTheWorkerToClose) {
  { DeviceSession s = new_device_session(context, std::nullopt, "demo:1", "Drevan demo"); }
  // The inner scope has destroyed the session by now; the fake still holds the receiving end, so
  // the farewell command can be read.
  auto commands = workers.last().take_commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(holds<command::Close>(commands[0]));
}

TEST_F(SessionTest, ConnectingMakesTheSessionReadyIdleWithTheGreeting) {
  DeviceSession s = ready_session();
  EXPECT_TRUE(s.ready);
  EXPECT_FALSE(s.busy);
  EXPECT_EQ(s.product, "Knob One");  // the snapshot's product replaces the label
  ASSERT_EQ(s.activity.size(), 1u);
  EXPECT_EQ(s.activity[0], "Connected. Settings read from device.");
}

// One row of the reconcile test: the value the device reports, the edit's conflict flag before,
// and what is left after. When kept is false the edit is gone and conflict_after is not looked at.
struct ReconcileCase {
  const char* name;
  std::uint8_t device;
  bool conflict_before;
  bool kept;
  bool conflict_after;
};

// The device value is compared with both sides of the edit. With base 10 and edit 11, a reported
// 11 means the edit has arrived and is dropped, 10 leaves it and its flag as they were, and 12
// matches neither, so the edit stays but is marked as a conflict.
TEST_F(SessionTest, ReconcileJudgesEachEditAgainstTheDeviceValue) {
  // base 10, edited 11
  const ReconcileCase cases[] = {
      {"device holds the edit", 11, false, false, false},
      {"device unchanged", 10, false, true, false},
      {"device unchanged keeps an old conflict", 10, true, true, true},
      {"device changed elsewhere", 12, false, true, true},
  };
  for (const auto& c : cases) {
    PendingEdits edits{{{1, 2}, PendingEdit{{10}, {11}, c.conflict_before}}};
    reconcile_pending_edits(edits, snapshot_with(c.device, 20));
    ASSERT_EQ(edits.contains({1, 2}), c.kept) << c.name;
    if (c.kept) {
      EXPECT_EQ(edits.at({1, 2}).conflict, c.conflict_after) << c.name;
    }
  }
  // The snapshot knows resource 1 with parameters 2 and 3 only. Edits that have lost their target
  // are kept and flagged instead of silently dropped.
  PendingEdits gone{{{1, 9}, PendingEdit{{1}, {2}, false}}, {{5, 2}, PendingEdit{{1}, {2}, false}}};
  reconcile_pending_edits(gone, snapshot_with(1, 1));
  EXPECT_TRUE(gone.at({1, 9}).conflict) << "missing parameter";
  EXPECT_TRUE(gone.at({5, 2}).conflict) << "missing resource";
}

TEST_F(SessionTest, ConfirmRebasesEditsChangedWhileTheWriteWasInFlight) {
  // Sent 11; meanwhile the user moved on to 12.
  PendingEdits edits{{{1, 2}, PendingEdit{{10}, {12}, false}},
                     {{1, 3}, PendingEdit{{20}, {21}, false}}};
  // For 1/2 the device now holds the sent 11 while the user wants 12, so the base moves from 10 to
  // 11 and the edit remains. For 1/3 the sent 21 is still what the user wants, so that edit is
  // finished.
  confirm_sent_edits(edits, snapshot_with(11, 21), {{{1, 2}, {11}}, {{1, 3}, {21}}});
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits.at({1, 2}), (PendingEdit{{11}, {12}, false}));
}

TEST_F(SessionTest, FlushSendsEveryPendingEditInKeyOrderWithTheRevision) {
  DeviceSession s = ready_session();
  // Recorded as 3 then 2, but expected in the write as 2 then 3: the order comes from the key, not
  // from the time of the edit.
  record_edit(s, 1, 3, {20}, {22});
  record_edit(s, 1, 2, {10}, {11});
  flush_live_edits(s);
  auto commands = workers.last().take_commands();
  ASSERT_EQ(commands.size(), 1u);
  const auto& write = std::get<command::Write>(commands[0]);
  EXPECT_EQ(write.revision, 7u);
  EXPECT_EQ(write.edits, (std::vector<ValueEdit>{{1, 2, {11}}, {1, 3, {22}}}));
  EXPECT_TRUE(s.busy);
  ASSERT_TRUE(s.sent_edits);
  EXPECT_EQ(s.sent_edits->size(), 2u);
  EXPECT_EQ(s.last_write_at, clock.now());
}

// Every row starts from a session that would otherwise write: ready, idle, one edit pending and no
// earlier write to wait for. A single change then has to be enough to stop it.
TEST_F(SessionTest, FlushGuardsEachStopTheWrite) {
  struct Guard {
    const char* name;
    std::function<void(DeviceSession&)> arrange;
    std::string id = "DevSrvsID:42";
  };
  const Guard guards[] = {
      {"legacy serial", [](DeviceSession&) {}, "serial:/dev/cu.usbmodem1"},
      {"attention", [](DeviceSession& s) { s.attention = true; }},
      {"busy", [](DeviceSession& s) { s.busy = true; }},
      {"not ready", [](DeviceSession& s) { s.ready = false; }},
      {"write in flight", [](DeviceSession& s) { s.sent_edits = SentEdits{}; }},
      {"conflict", [](DeviceSession& s) { s.edits.begin()->second.conflict = true; }},
      {"released", [](DeviceSession& s) { s.firmware.released = true; }},
      {"no snapshot", [](DeviceSession& s) { s.snapshot.reset(); }},
      {"too soon", [this](DeviceSession& s) { s.last_write_at = clock.now() - 39ms; }},
  };
  for (const auto& g : guards) {
    DeviceSession s = ready_session(g.id);
    // The edit is recorded before the row's change because recording clears the attention flag,
    // and because the conflict row needs an existing edit to mark.
    record_edit(s, 1, 2, {10}, {11});
    g.arrange(s);
    flush_live_edits(s);
    for (const auto& c : workers.last().take_commands())
      EXPECT_FALSE(holds<command::Write>(c)) << g.name;
  }
  // With nothing pending a flush must stay silent instead of sending an empty write.
  DeviceSession idle = ready_session();
  flush_live_edits(idle);
  EXPECT_TRUE(workers.last().take_commands().empty()) << "no pending edit";
}

TEST_F(SessionTest, EditsMadeTooSoonLeaveTogetherOnceFortyMillisecondsPassed) {
  DeviceSession s = ready_session();
  record_edit(s, 1, 2, {10}, {11});
  flush_live_edits(s);
  workers.last().take_commands();
  // This answers the write: it confirms 11, clears the sent set and brings revision 8, which the
  // next write has to carry.
  apply_event(s, s.id, event::LiveValues{snapshot_with(11, 20, 8)});
  apply_event(s, s.id, event::Busy{false});

  // Ten of the forty milliseconds have passed, so the flush below must hold both edits back and
  // ask for a repaint about 30 ms ahead.
  clock.advance(10ms);
  record_edit(s, 1, 2, {11}, {12});
  record_edit(s, 1, 3, {20}, {25});
  // Empties whatever deadline earlier calls left, so that the one read after the flush belongs to
  // that flush.
  context.repaint.take_deadline();
  flush_live_edits(s);
  EXPECT_TRUE(workers.last().take_commands().empty());
  auto deadline = context.repaint.take_deadline();
  ASSERT_TRUE(deadline) << "a repaint retries the flush";
  // The repaint deadline is measured on the real steady clock, not on the manual one; the extra 5
  // ms is slack.
  EXPECT_LE(*deadline - std::chrono::steady_clock::now(), 30ms + 5ms);

  // 10 ms plus 30 ms is exactly the limit, which already counts as long enough.
  clock.advance(30ms);
  EXPECT_FALSE(update_session(s, s.id));  // the frame's own flush
  auto commands = workers.last().take_commands();
  ASSERT_EQ(commands.size(), 1u);
  const auto& write = std::get<command::Write>(commands[0]);
  EXPECT_EQ(write.revision, 8u);
  EXPECT_EQ(write.edits.size(), 2u);
}

TEST_F(SessionTest, AChangeDuringAWriteWaitsForItsAnswerThenLeavesWithTheRest) {
  DeviceSession s = ready_session();
  record_edit(s, 1, 2, {10}, {11});
  flush_live_edits(s);
  workers.last().take_commands();
  apply_event(s, s.id, event::Busy{true});
  record_edit(s, 1, 3, {20}, {21});
  // Far beyond the 40 ms spacing, so it is the unanswered write that stops this flush and not the
  // clock.
  clock.advance(100ms);
  flush_live_edits(s);
  EXPECT_TRUE(workers.last().take_commands().empty());

  // A periodic snapshot from before the write landed: it judges only 1/3.
  apply_event(s, s.id, event::Snapshot{snapshot_with(10, 20), s.id, false});
  EXPECT_FALSE(s.edits.at({1, 2}).conflict);
  // A periodic snapshot is not the write's answer, so the sent set stays and goes on blocking.
  EXPECT_TRUE(s.sent_edits);

  // The answer confirms the sent 11 and so finishes 1/2. The edit of 1/3 was not part of that
  // write and stays pending for the next flush.
  apply_event(s, s.id, event::LiveValues{snapshot_with(11, 20, 8)});
  apply_event(s, s.id, event::Busy{false});
  EXPECT_FALSE(s.edits.contains({1, 2}));
  flush_live_edits(s);
  auto commands = workers.last().take_commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(std::get<command::Write>(commands[0]).edits, (std::vector<ValueEdit>{{1, 3, {21}}}));
}

TEST_F(SessionTest, RestoringTheDeviceValueDropsTheEditUnlessItIsInFlight) {
  DeviceSession s = ready_session();
  record_edit(s, 1, 2, {10}, {11});
  // Editing back to the base value leaves nothing to write, so the entry disappears.
  record_edit(s, 1, 2, {10}, {10});
  EXPECT_TRUE(s.edits.empty());

  record_edit(s, 1, 2, {10}, {11});
  flush_live_edits(s);
  // Here 11 is already on its way to the device. Dropping the entry would leave the device at 11
  // while the user chose 10, so it is kept for another write.
  record_edit(s, 1, 2, {10}, {10});
  ASSERT_TRUE(s.edits.contains({1, 2}));
  EXPECT_EQ(s.edits.at({1, 2}).edited, Bytes{10});  // written next
}

TEST_F(SessionTest, AnErrorStopsLiveWritesUntilTheUserEditsAgain) {
  DeviceSession s = ready_session();
  record_edit(s, 1, 2, {10}, {11});
  flush_live_edits(s);
  workers.last().take_commands();
  // The failed write gives up its sent set but not the edit, which stays pending while the
  // attention flag blocks flushing.
  apply_event(s, s.id, event::Error{"Device rejected the value"});
  apply_event(s, s.id, event::Busy{false});
  EXPECT_TRUE(s.attention);
  EXPECT_FALSE(s.sent_edits);
  EXPECT_EQ(s.error, "Device rejected the value");
  EXPECT_EQ(s.activity[0], "Device rejected the value");
  // A full second rules out the write spacing as the reason for the silence that follows.
  clock.advance(1s);
  flush_live_edits(s);
  EXPECT_TRUE(workers.last().take_commands().empty());

  // A fresh edit clears the attention flag and the error, and the next write takes the rejected
  // edit along with the new one, hence two edits.
  record_edit(s, 1, 3, {20}, {21});
  EXPECT_FALSE(s.attention || s.error);
  flush_live_edits(s);
  auto commands = workers.last().take_commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(std::get<command::Write>(commands[0]).edits.size(), 2u);
}

TEST_F(SessionTest, EventsChangeTheSessionAsTheirTableSays) {
  DeviceSession s = ready_session();
  s.error = "old";
  apply_event(s, s.id, event::Info{"Changes are live. Save to keep them after power-off."});
  EXPECT_FALSE(s.error);
  EXPECT_EQ(s.activity[0], "Changes are live. Save to keep them after power-off.");

  apply_event(s, s.id, event::Identifying{2400});
  EXPECT_EQ(s.identify_started, clock.now());
  EXPECT_EQ(s.identify_ms, 2400);
  EXPECT_EQ(s.activity[0], "Identifying device · two slow LED blinks");

  record_edit(s, 1, 2, {10}, {11});
  // The 99 would replace the shown value and conflict with the edit if the foreign session id were
  // not checked first.
  apply_event(s, s.id, event::Snapshot{snapshot_with(99, 20), "DevSrvsID:other", false});
  EXPECT_EQ(s.snapshot->resources[0].parameters[0].value, Bytes{10}) << "other session ignored";

  s.identify_on_view = true;
  // A release without an error text means the worker let go of the device, so the session is no
  // longer ready.
  apply_event(s, s.id, event::UpdateRelease{std::nullopt});
  EXPECT_FALSE(s.ready || s.identify_on_view);
  apply_event(s, s.id, event::UpdateRelease{"refused"});  // goes to the card only

  // The device still reports the base value 10, which in an ordinary snapshot would leave the edit
  // unflagged. Being a worker's first snapshot is what turns the leftover edit into a conflict,
  // and so keeps it from being written unasked.
  apply_event(s, s.id, event::Snapshot{snapshot_with(10, 20), s.id, true});
  EXPECT_TRUE(s.ready);
  EXPECT_TRUE(s.edits.at({1, 2}).conflict) << "a new worker's first snapshot";

  EXPECT_EQ(apply_event(s, s.id, event::Disconnected{"Device unavailable: gone"}),
            (CloseRequest{s.id, "Device unavailable: gone"}));
}

TEST_F(SessionTest, ActivityKeepsTheThirtyNewestFirst) {
  DeviceSession s = ready_session();
  // With the greeting this makes 41 entries. The thirty newest are 39 down to 10, and the greeting
  // is among those pushed out.
  for (int i = 0; i < 40; ++i) apply_event(s, s.id, event::Info{std::to_string(i)});
  ASSERT_EQ(s.activity.size(), 30u);
  EXPECT_EQ(s.activity.front(), "39");
  EXPECT_EQ(s.activity.back(), "10");
}

TEST_F(SessionTest, UpdateSessionClosesOnDisconnectOrEndUnlessReleased) {
  DeviceSession s = ready_session();
  workers.last().send(event::Info{"before"});
  workers.last().send(event::Disconnected{"Connection lost"});
  workers.last().send(event::Info{"after"});
  // Draining stops at the disconnect, so "after" never reaches the activity list. The request
  // carries the key passed in, here "tab", not the session's own id.
  EXPECT_EQ(update_session(s, "tab"), (CloseRequest{"tab", "Connection lost"}));
  EXPECT_EQ(s.activity[0], "before");

  DeviceSession ended = ready_session("DevSrvsID:7");
  // The worker's channel ends without a disconnect event, so the reason falls back to a fixed
  // text. The last worker is now that of the session created just above.
  workers.last().end();
  EXPECT_EQ(update_session(ended, "DevSrvsID:7"), (CloseRequest{"DevSrvsID:7", CONNECTION_CLOSED}));

  DeviceSession handed = ready_session("DevSrvsID:8");
  // A released session expects to lose its worker, so neither a disconnect nor the end of the
  // channel may close its tab.
  handed.firmware.released = true;
  workers.last().send(event::Disconnected{"Connection lost"});
  EXPECT_FALSE(update_session(handed, "DevSrvsID:8"));
  workers.last().end();
  EXPECT_FALSE(update_session(handed, "DevSrvsID:8"));
  EXPECT_FALSE(handed.ready || handed.busy);
}

TEST_F(SessionTest, TheDeviceBackAfterAnInstallGetsANewWorkerAndKeepsTheEdits) {
  DeviceSession s = ready_session("DevSrvsID:1");
  record_edit(s, 1, 2, {10}, {11});
  s.firmware.released = true;
  s.firmware.returned_device = DeviceEntry{"DevSrvsID:2", "Knob", "Quendrel", 0x1209, 1, 1};
  EXPECT_FALSE(update_session(s, "DevSrvsID:1"));
  // Worker 0 served the device before the install; it is told to close when its replacement is
  // started.
  EXPECT_TRUE(holds<command::Close>(workers[0].take_commands().at(0)));
  ASSERT_EQ(workers.size(), 2u);
  EXPECT_EQ(workers.last().name, "DevSrvsID:2");
  EXPECT_EQ(workers.last().entry->path, "DevSrvsID:2");
  EXPECT_EQ(s.id, "DevSrvsID:2");
  EXPECT_TRUE(s.busy);
  EXPECT_FALSE(s.ready);
  // The grace period runs from the moment of reopening. The product name and the old snapshot stay
  // in place meanwhile.
  EXPECT_EQ(s.grace_until, clock.now() + REOPEN_GRACE);
  EXPECT_EQ(s.product, "Knob One");
  EXPECT_TRUE(s.snapshot);

  s.firmware.released = false;
  workers.last().send(event::Snapshot{snapshot_with(10, 20), "DevSrvsID:2", true});
  workers.last().send(event::Busy{false});
  // The tab is still addressed by its old key, while the session and its new snapshots go by
  // DevSrvsID:2.
  EXPECT_FALSE(update_session(s, "DevSrvsID:1"));
  EXPECT_TRUE(s.edits.at({1, 2}).conflict) << "an edit that survived the install";
  EXPECT_TRUE(workers.last().take_commands().empty()) << "conflicts stop live writes";
}

TEST_F(SessionTest, ACommandToAnEndedWorkerLeavesTheSessionIdleWithAnError) {
  DeviceSession s = ready_session();
  // Replacing the receiver destroys the end the session sends to, so the next send fails. The
  // session must then leave the busy state itself, since no worker remains to report idle.
  workers.last().commands = Receiver<DeviceCommand>();  // the worker is gone
  send_session_command(s, command::Refresh{});
  EXPECT_FALSE(s.busy);
  EXPECT_EQ(s.error, WORKER_STOPPED);
}

TEST_F(SessionTest, LegacySerialSessionsNeverWriteLive) {
  DeviceSession s = ready_session("serial:/dev/cu.usbmodem1");
  record_edit(s, 1, 2, {10}, {11});
  // The spacing is long past and update_session flushes on its own, so the silence comes from the
  // kind of id alone.
  clock.advance(1s);
  EXPECT_FALSE(update_session(s, s.id));
  EXPECT_TRUE(workers.last().take_commands().empty());
}

// Adds sessions that never connect, which is enough here: tabs are judged by their ids, their
// order and the commands their workers receive.
class TabsTest : public SessionTest {
 protected:
  DeviceSession session(const std::string& id) {
    return new_device_session(context, std::nullopt, id, id);
  }
  std::vector<std::string> ids(const TabSet& set) {
    std::vector<std::string> out;
    for (const auto& t : set.tabs) out.push_back(t.id);
    return out;
  }
};

TEST_F(TabsTest, InsertKeepsTheFirstTabOfAnIdAndClosesTheNewWorker) {
  TabSet set;
  tabs_insert(set, "a", session("a"));
  tabs_insert(set, "b", session("b"));
  // The duplicate is not added, yet it uses up a number: the counter reaches 3 while "b" keeps its
  // 2. The surplus session is destroyed, which closes its worker and leaves the first one alone.
  tabs_insert(set, "a", session("a"));
  EXPECT_EQ(ids(set), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(set.active, "a");
  EXPECT_EQ(set.tabs[1].seq, 2u);
  EXPECT_EQ(set.counter, 3u);
  auto commands = workers.last().take_commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(holds<command::Close>(commands[0]));
  EXPECT_TRUE(workers[0].take_commands().empty());
}

TEST_F(TabsTest, RemovingMovesTheActiveTabToItsNeighbour) {
  struct Case {
    const char* remove;
    const char* active_before;
    std::optional<std::string> active_after;
  };
  // Removing the last tab "c" activates "b" on its left, and removing the middle "b" activates
  // "c", which takes its place. Removing an inactive tab or an unknown id leaves the active one
  // alone.
  const Case cases[] = {{"c", "c", "b"}, {"b", "b", "c"}, {"a", "c", "c"}, {"x", "b", "b"}};
  for (const auto& c : cases) {
    // Fresh workers for each case make indexes 0 to 2 the workers of "a", "b" and "c"; the spawner
    // has to be taken again from the new object.
    workers = FakeWorkers();
    context.spawn_worker = workers.spawner();
    TabSet set;
    for (const char* id : {"a", "b", "c"}) tabs_insert(set, id, session(id));
    tabs_activate(set, c.active_before);
    tabs_remove(set, c.remove);
    EXPECT_EQ(set.active, c.active_after) << c.remove;
    // Only the removed tab's worker is told to close, however the rest moved up.
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_EQ(workers[i].take_commands().size(), workers[i].name == c.remove ? 1u : 0u)
          << c.remove << " " << workers[i].name;
  }
  TabSet single;
  tabs_insert(single, "a", session("a"));
  tabs_remove(single, "a");
  EXPECT_FALSE(single.active);
  EXPECT_TRUE(holds<command::Close>(workers.last().take_commands().at(0)));
  // Activating an id that no tab has is ignored, so the active tab can't name a missing one.
  tabs_activate(single, "nope");
  EXPECT_FALSE(single.active);
}

TEST_F(TabsTest, PruneKeepsOnlyListedIdsStillBlocked) {
  const Instant now = clock.now();
  // "b" is still blocked but not listed, "c" has expired, and "d" runs out exactly now, which
  // counts as expired. That leaves "a".
  RecentlyClosed closed{{"a", now + 5s}, {"b", now + 5s}, {"c", now - 1s}, {"d", now}};
  prune_recently_closed(closed, {"a", "c", "d"}, now);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_TRUE(closed.contains("a"));
  prune_recently_closed(closed, {}, now);
  EXPECT_TRUE(closed.empty());
}

}  // namespace
}  // namespace vexa
