/*
 * Runs one device session between the UI thread and its worker. Each frame update_session polls
 * the firmware panel, drains the worker's events through apply_event into the session's fields,
 * then lets flush_live_edits send the pending edits as one Write. While sent_edits is set a Write
 * is still unanswered and no further live Write leaves. Each pending edit keeps the device value
 * it started from, so an incoming snapshot shows whether the device took the edit, still holds the
 * old value or moved to something else.
 */
#include "tabs/session.h"

#include <algorithm>
#include <type_traits>
#include <variant>

namespace vexa {

namespace {

constexpr const char* IDENTIFYING_ACTIVITY = "Identifying device · two slow LED blinks";

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

Instant now_of(const DeviceSession& session) {
  return session.context.clock ? session.context.clock->now() : std::chrono::steady_clock::now();
}

WorkerHandle start_worker(const SessionContext& context, const std::optional<DeviceEntry>& entry,
                          const std::string& id) {
  if (!context.spawn_worker) return WorkerHandle(spawn_device_worker(context.repaint, entry, id));
  return WorkerHandle(context.spawn_worker(context.repaint, entry, id));
}

// The session takes over the device that came back after an install.
void adopt_returned_device(DeviceSession& session, const DeviceEntry& entry) {
  // Only the session's id changes here; the tab keeps its old id until follow_session_ids copies
  // this one over.
  session.id = entry.path;
  session.entry = entry;
  WorkerHandle fresh = start_worker(session.context, session.entry, session.id);
  session.worker = std::move(fresh);  // the old handle sends Close as it goes
  // These flags hold back live writes until the new worker reports: a Busy event has to clear
  // busy, and a snapshot or live values have to set ready.
  session.busy = true;
  session.identify_on_view = false;
  session.ready = false;
  session.grace_until = now_of(session) + REOPEN_GRACE;
}

}  // namespace

bool is_serial_id(std::string_view id) { return starts_with(id, "serial:"); }
bool is_demo_id(std::string_view id) { return starts_with(id, "demo:"); }

WorkerHandle& WorkerHandle::operator=(WorkerHandle&& other) noexcept {
  // Without this check a self-move would close the handle's own channels before moving them.
  if (this != &other) {
    // The old worker must get its Close before its sender is overwritten, as nothing could reach
    // it through this handle afterwards.
    close();
    commands_ = std::move(other.commands_);
    events_ = std::move(other.events_);
  }
  return *this;
}

bool WorkerHandle::send(DeviceCommand command) const { return commands_.send(std::move(command)); }

void WorkerHandle::close() {
  // The check lets a handle without a sender, such as a default-made one, be closed and destroyed
  // without sending.
  if (commands_) commands_.send(command::Close{});  // a worker already gone is fine
  commands_ = Sender<DeviceCommand>();
  events_ = Receiver<DeviceEvent>();
}

DeviceSession new_device_session(const SessionContext& context, std::optional<DeviceEntry> entry,
                                 std::string id, std::string product) {
  DeviceSession session;
  session.context = context;
  session.firmware = new_firmware_panel(context);
  session.entry = std::move(entry);
  // The order matters: entry has already been moved, so the worker reads the session's copy, and
  // id is moved only after this call.
  session.worker = start_worker(context, session.entry, id);
  session.id = std::move(id);
  session.product = std::move(product);
  return session;
}

void add_activity(DeviceSession& session, std::string text) {
  session.activity.insert(session.activity.begin(), std::move(text));
  // Newest entries sit at the front, so the cut drops the oldest: a 31st entry pushes out the one
  // at the end.
  if (session.activity.size() > ACTIVITY_LIMIT) session.activity.resize(ACTIVITY_LIMIT);
}

// The result points into the snapshot, so it is good only while that snapshot lives unchanged. The
// first resource with the id decides; a later one with the same id is not searched.
const Bytes* snapshot_value(const SettingsSnapshot& snapshot, std::uint16_t resource,
                            std::uint16_t parameter) {
  for (const auto& r : snapshot.resources) {
    if (r.id != resource) continue;
    for (const auto& p : r.parameters)
      if (p.id == parameter) return &p.value;
    return nullptr;
  }
  return nullptr;
}

// Take an edit from base 10 to 20. A snapshot with 20 erases it, one with 10 keeps it as it is,
// and one with 15, or without the parameter, marks a conflict. A conflict already set is not
// cleared here.
void reconcile_pending_edits(PendingEdits& edits, const SettingsSnapshot& snapshot) {
  for (auto it = edits.begin(); it != edits.end();) {
    const Bytes* current = snapshot_value(snapshot, it->first.first, it->first.second);
    if (current && *current == it->second.edited) {
      it = edits.erase(it);
      continue;
    }
    if (!current || *current != it->second.base) it->second.conflict = true;
    ++it;
  }
}

// Must move the base before reconciling. Say 20 was sent over base 10 and the user has since typed
// 25: the reply holds 20, so the base becomes 20 and the edit to 25 stays free of conflict for the
// next Write. Against the old base, 20 would look like a foreign change.
void confirm_sent_edits(PendingEdits& edits, const SettingsSnapshot& snapshot,
                        const SentEdits& sent) {
  for (const auto& [key, bytes] : sent) {
    const Bytes* current = snapshot_value(snapshot, key.first, key.second);
    auto edit = edits.find(key);
    if (current && *current == bytes && edit != edits.end()) {
      edit->second.base = bytes;
      edit->second.conflict = false;
    }
  }
  reconcile_pending_edits(edits, snapshot);
}

void send_session_command(DeviceSession& session, DeviceCommand command) {
  session.busy = true;
  session.error.reset();
  if (!session.worker.send(std::move(command))) {
    // A failed send gets no reply that could clear busy, so it is undone here.
    session.busy = false;
    session.error = WORKER_STOPPED;
  }
}

void flush_live_edits(DeviceSession& session) {
  if (is_serial_id(session.id)) return;  // legacy settings travel only with Save
  // An Error event sets attention and record_edit clears it, so a refused Write is not repeated
  // every frame but waits for the user's next change.
  if (session.attention || session.busy || !session.ready || session.sent_edits ||
      session.edits.empty())
    return;
  // One conflicting edit holds back the whole batch, not just itself.
  for (const auto& [key, edit] : session.edits)
    if (edit.conflict) return;
  if (session.firmware.released) return;
  const Instant now = now_of(session);
  if (session.last_write_at) {
    const auto elapsed = now - *session.last_write_at;
    if (elapsed < LIVE_WRITE_SPACING) {
      // Asks for a frame when the spacing ends, so the edit goes out without further input: 15 ms
      // after the last write, the wait is 25 ms.
      session.context.repaint.request_after(LIVE_WRITE_SPACING - elapsed);
      return;
    }
  }
  if (!session.snapshot) return;

  command::Write write;
  write.revision = session.snapshot->state.revision;
  SentEdits sent;
  for (const auto& [key, edit] : session.edits) {
    write.edits.push_back(ValueEdit{key.first, key.second, edit.edited});
    sent.emplace(key, edit.edited);
  }
  session.sent_edits = std::move(sent);
  session.last_write_at = now;
  send_session_command(session, std::move(write));
}

void record_edit(DeviceSession& session, std::uint16_t resource, std::uint16_t parameter,
                 const Bytes& device_value, const Bytes& new_value) {
  session.attention = false;
  session.error.reset();
  const EditKey key{resource, parameter};
  // Going back to the device's value normally drops the edit, but not while a Write for it is
  // unanswered. With 10 on the device and 20 in flight, a return to 10 has to stay pending, or the
  // device would end up at 20.
  const bool in_flight = session.sent_edits && session.sent_edits->contains(key);
  if (new_value == device_value && !in_flight) {
    session.edits.erase(key);
    return;
  }
  auto it = session.edits.find(key);
  if (it != session.edits.end()) {
    // Only the edited value changes; the base and a conflict mark stay from the first edit.
    it->second.edited = new_value;
  } else {
    session.edits.emplace(key, PendingEdit{device_value, new_value, false});
  }
}

std::optional<CloseRequest> apply_event(DeviceSession& session, const std::string& tab_id,
                                        DeviceEvent event) {
  return std::visit(
      [&](auto&& e) -> std::optional<CloseRequest> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, event::UpdateRelease>) {
          if (!e.message) {
            session.identify_on_view = false;
            session.ready = false;
          }
          handle_update_release(session.firmware, e.message);
        } else if constexpr (std::is_same_v<E, event::Identifying>) {
          session.identify_started = now_of(session);
          session.identify_ms = e.duration_ms;
          add_activity(session, IDENTIFYING_ACTIVITY);
        } else if constexpr (std::is_same_v<E, event::Busy>) {
          session.busy = e.busy;
        } else if constexpr (std::is_same_v<E, event::LiveValues>) {
          // Live values count as the reply to the outstanding Write. The optional stays engaged
          // after the move, so it is reset to let the next Write go.
          std::optional<SentEdits> sent = std::move(session.sent_edits);
          session.sent_edits.reset();
          if (sent)
            confirm_sent_edits(session.edits, e.snapshot, *sent);
          else
            reconcile_pending_edits(session.edits, e.snapshot);
          session.snapshot = std::move(e.snapshot);
          session.ready = true;
        } else if constexpr (std::is_same_v<E, event::Snapshot>) {
          if (e.session_name != session.id) return std::nullopt;
          if (session.sent_edits) {
            // The unanswered Write is judged only by its own reply.
            PendingEdits aside;
            for (const auto& [key, bytes] : *session.sent_edits) {
              auto node = session.edits.extract(key);
              if (!node.empty()) aside.insert(std::move(node));
            }
            reconcile_pending_edits(session.edits, e.snapshot);
            // The keys set aside were taken out of edits, so none collides and every one returns.
            session.edits.merge(aside);
          } else {
            reconcile_pending_edits(session.edits, e.snapshot);
          }
          if (e.initial)
            for (auto& [key, edit] : session.edits) edit.conflict = true;
          session.product = e.snapshot.identity.product;
          session.snapshot = std::move(e.snapshot);
          session.ready = true;
        } else if constexpr (std::is_same_v<E, event::Disconnected>) {
          return CloseRequest{tab_id, std::move(e.message)};
        } else if constexpr (std::is_same_v<E, event::Info>) {
          session.error.reset();
          add_activity(session, std::move(e.message));
        } else if constexpr (std::is_same_v<E, event::Error>) {
          // The Write is over but its edits stay pending, held back by attention.
          session.sent_edits.reset();
          session.attention = true;
          session.error = e.message;
          add_activity(session, std::move(e.message));
        }
        return std::nullopt;
      },
      std::move(event));
}

std::optional<CloseRequest> update_session(DeviceSession& session, const std::string& tab_id) {
  if (auto returned = poll_firmware_panel(session.firmware)) {
    adopt_returned_device(session, *returned);
  } else if (session.firmware.released && !session.firmware.installing) {
    // Repeated on every frame while the device is handed over, so a late event cannot leave the
    // session looking usable.
    session.ready = false;
    session.busy = false;
  }

  for (;;) {
    Received<DeviceEvent> received = session.worker.try_recv();
    if (received.status == RecvStatus::Empty) break;
    if (received.status == RecvStatus::Closed) {
      // A closed channel is expected once the device is released, so it ends the draining and not
      // the tab.
      if (session.firmware.released) break;
      return CloseRequest{tab_id, CONNECTION_CLOSED};
    }
    if (std::holds_alternative<event::Disconnected>(*received.value) && session.firmware.released)
      break;  // the device is handed over; its tab stays
    if (auto close = apply_event(session, tab_id, std::move(*received.value))) return close;
  }
  // Comes after the draining, so edits are checked against the newest snapshot and flags.
  flush_live_edits(session);
  return std::nullopt;
}

}  // namespace vexa
