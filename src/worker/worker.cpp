/*
 * Runs one device session on its own thread: opens a backend, reads the first snapshot, then loops
 * between UI commands and idle polls until the session ends. Commands arrive through one channel
 * and outcomes leave as events through the other, each send followed by a repaint request. The
 * last snapshot is the shared state: commands and polls replace it, and its revision tells a poll
 * whether a full read is needed. Paths that close the device also end the loop, since the handlers
 * use the backend without checking it. The free functions choose the backend for an entry and
 * start the thread.
 */
#include "worker/worker.h"

#include <utility>
#include <variant>

#include "base/thread.h"
#include "demo/demo.h"
#include "legacy/legacy.h"
#include "protocol/management.h"

namespace vexa {

namespace {

constexpr const char* DEMO_CONNECTED = "Offline demo. No USB device is being changed.";
constexpr const char* DEVICE_CONNECTED = "Connected. Settings read from device.";
constexpr const char* SETTINGS_CHANGED_BEFORE_UPDATE =
    "Settings changed before the update. Review the live values and save them before trying "
    "again.";

// Merges several lambdas into one callable, so std::visit picks the handler by the command's type.
// A command type added to the variant without a matching lambda fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

class DeviceWorker {
 public:
  DeviceWorker(Receiver<DeviceCommand>& commands, Sender<DeviceEvent>& events, RepaintHandle ui,
               std::string session_name, const WorkerOptions& options)
      : commands_(commands),
        events_(events),
        ui_(std::move(ui)),
        session_name_(std::move(session_name)),
        options_(options) {}

  // Blocks in connect first; when that fails, the disconnect event is already out and the loop is
  // never entered. Afterwards one command is handled at a time, so backend calls never overlap.
  void run(std::optional<DeviceEntry> entry) {
    if (!connect(std::move(entry))) return;
    while (!ended_) {
      auto received = commands_.recv_timeout(options_.command_wait);
      if (received.status == RecvStatus::Closed) break;
      if (received.status == RecvStatus::Empty) {
        // Polls happen only after a wait that brought no command, so a steady stream of commands
        // postpones them. With the default 120 ms wait and 1500 ms interval, empty waits ending at
        // 1440 and 1560 ms after the last poll lead to a poll at 1560.
        if (options_.clock->now() - last_poll_ >= options_.poll_interval) poll();
        continue;
      }
      handle(std::move(*received.value));
    }
    close_device();
  }

 private:
  bool connect(std::optional<DeviceEntry> entry) {
    auto opened = options_.open(entry);
    if (!opened) {
      disconnect("Could not connect: " + opened.error().display());
      return false;
    }
    backend_ = std::move(*opened);
    entry.reset();

    auto first = backend_->read();
    if (!first) {
      disconnect("Could not connect: " + first.error().display());
      return false;
    }
    snapshot_ = std::move(*first);
    // The timer starts before the first events go out, so an observer that
    // has seen them can count on the full interval.
    last_poll_ = options_.clock->now();
    emit(event::Snapshot{snapshot_, session_name_, true});
    const bool demo = session_name_.starts_with(DEMO_SESSION_PREFIX);
    emit(event::Info{demo ? DEMO_CONNECTED : DEVICE_CONNECTED});
    emit(event::Busy{false});
    return true;
  }

  // The timestamp is taken before the blocking calls, so the interval counts from the start of a
  // poll. A snapshot goes out even when nothing changed.
  void poll() {
    last_poll_ = options_.clock->now();
    auto state = backend_->status();
    if (!state) return disconnect("Device unavailable: " + state.error().display());
    // An equal revision means the stored values still hold, so only the state is replaced. With
    // revision 7 stored, a status of 7 costs no read, while 8 fetches the whole snapshot again.
    if (state->revision == snapshot_.state.revision) {
      snapshot_.state = *state;
    } else {
      auto fresh = backend_->read();
      if (!fresh) return disconnect("Device unavailable: " + fresh.error().display());
      snapshot_ = std::move(*fresh);
    }
    emit(event::Snapshot{snapshot_, session_name_, false});
  }

  void handle(DeviceCommand command) {
    std::visit(
        Overloaded{
            [&](command::Release& c) {
              // Closing precedes the reply, so whoever waits for the signal can open the device at
              // once.
              close_device();
              c.reply.send(Signal{});
              ended_ = true;
            },
            [&](command::Close&) { ended_ = true; },
            [&](command::IdentifyLed&) { identify(); },
            [&](command::ReleaseForUpdate& c) { release_for_update(c.revision); },
            [&](command::Refresh&) {
              busy_command([&] { return backend_->read(); }, "Settings refreshed from device");
            },
            [&](command::Write& c) {
              busy_command([&] { return backend_->write(c.edits, c.revision); },
                           "Changes are live. Save to keep them after power-off.", true);
            },
            [&](command::Save& c) {
              busy_command([&] { return backend_->save(c.revision); }, "Settings saved to device");
            },
            [&](command::LegacySave& c) {
              busy_command([&] { return backend_->legacy_save(c.edits, c.revision); },
                           "Serial settings sent on Save and confirmed by the device");
            },
        },
        command);
  }

  // A failure here is reported as information only; the session goes on and the snapshot stays as
  // it was.
  void identify() {
    auto duration = backend_->identify();
    if (duration)
      emit(event::Identifying{*duration});
    else
      emit(event::Info{"LED identification unavailable: " + duration.error().display()});
  }

  void release_for_update(std::uint32_t revision) {
    auto state = backend_->status();
    if (!state) {
      emit(event::UpdateRelease{state.error().display()});
      emit(event::Busy{false});
      return;
    }
    // The device is let go only if it still has the revision the UI saw and nothing unsaved. For a
    // request with revision 7, a clean 7 closes it and ends the session; 8, or a dirty 7, sends
    // the message and keeps the session running.
    if (state->revision == revision && !state->dirty) {
      close_device();
      emit(event::UpdateRelease{std::nullopt});
      ended_ = true;
      return;
    }
    emit(event::UpdateRelease{SETTINGS_CHANGED_BEFORE_UPDATE});
    emit(event::Busy{false});
  }

  // Brackets a blocking call with busy events. On success the result becomes the stored snapshot,
  // and `live` selects only which event carries it.
  template <class Call>
  void busy_command(Call call, const char* info, bool live = false) {
    emit(event::Busy{true});
    auto result = call();
    if (result) {
      snapshot_ = std::move(*result);
      if (live)
        emit(event::LiveValues{snapshot_});
      else
        emit(event::Snapshot{snapshot_, session_name_, false});
      emit(event::Info{info});
    } else {
      emit(event::Error{result.error().display()});
      // After a failed call the device may hold something other than the stored snapshot, so it is
      // read again. This also tells a refused command from a lost connection, which ends the
      // session without a closing busy event.
      auto fresh = backend_->read();
      if (!fresh) return disconnect("Connection lost");
      snapshot_ = std::move(*fresh);
      emit(event::Snapshot{snapshot_, session_name_, false});
    }
    // Every completed command leaves a new snapshot, so the next poll can wait a full interval
    // from here.
    last_poll_ = options_.clock->now();
    emit(event::Busy{false});
  }

  // The device is closed first, so whoever sees the message may reopen it.
  void disconnect(std::string message) {
    close_device();
    emit(event::Disconnected{std::move(message)});
    ended_ = true;
  }

  void close_device() { backend_.reset(); }

  // A failed send means the UI dropped its receiver; the session's end still
  // arrives through the command channel.
  void emit(DeviceEvent event) {
    // The event is queued before the repaint is requested, so the frame this triggers can find it.
    events_.send(std::move(event));
    ui_.request();
  }

  Receiver<DeviceCommand>& commands_;
  Sender<DeviceEvent>& events_;
  RepaintHandle ui_;
  std::string session_name_;
  const WorkerOptions& options_;
  // Null until connect succeeds and again after closing. Any handler that closes it must also set
  // `ended_`, or the next command or poll would dereference null.
  std::unique_ptr<DeviceBackend> backend_;
  SettingsSnapshot snapshot_;
  Clock::time_point last_poll_{};
  bool ended_ = false;
};

}  // namespace

Result<std::unique_ptr<DeviceBackend>> open_device_backend(
    const std::optional<DeviceEntry>& entry) {
  return open_device_backend(entry, SystemClock::instance());
}

// Without an entry the demo device is made; otherwise the path prefix selects serial, and any
// remaining path is opened as management HID. An error from any step is returned to the caller.
Result<std::unique_ptr<DeviceBackend>> open_device_backend(const std::optional<DeviceEntry>& entry,
                                                           Clock& hid_clock) {
  if (!entry) {
    VEXA_TRY(demo, DemoDevice::create());
    return std::make_unique<DemoDevice>(std::move(demo));
  }
  if (entry->path.starts_with(SERIAL_PATH_PREFIX)) {
    VEXA_TRY(legacy, open_legacy_device(*entry));
    return std::unique_ptr<DeviceBackend>(std::move(legacy));
  }
  VEXA_TRY(session, open_management_hid(entry->path, hid_clock));
  // Only the schema it leaves in the session matters; the first snapshot is
  // read again by the worker.
  VEXA_CHECK(read_device_description(*session));
  return std::unique_ptr<DeviceBackend>(std::move(session));
}

void run_device_worker(Receiver<DeviceCommand> commands, Sender<DeviceEvent> events,
                       RepaintHandle ui, std::string session_name, std::optional<DeviceEntry> entry,
                       const WorkerOptions& options) {
  {
    DeviceWorker worker(commands, events, std::move(ui), std::move(session_name), options);
    worker.run(std::move(entry));
  }
  // The worker (and with it the backend) is gone before the channel ends drop.
}

// The options move into the thread's closure because the worker keeps only a reference to them.
// The clock is held by pointer, so an injected one must outlive the detached thread.
WorkerChannels spawn_device_worker_with(WorkerOptions options, RepaintHandle ui,
                                        std::optional<DeviceEntry> entry,
                                        std::string session_name) {
  auto [command_tx, command_rx] = make_channel<DeviceCommand>();
  auto [event_tx, event_rx] = make_channel<DeviceEvent>();
  spawn_detached([commands = std::move(command_rx), events = std::move(event_tx),
                  ui = std::move(ui), name = std::move(session_name), entry = std::move(entry),
                  options = std::move(options)]() mutable {
    run_device_worker(std::move(commands), std::move(events), std::move(ui), std::move(name),
                      std::move(entry), options);
  });
  return {std::move(command_tx), std::move(event_rx)};
}

WorkerChannels spawn_device_worker(RepaintHandle ui, std::optional<DeviceEntry> entry,
                                   std::string session_name) {
  return spawn_device_worker_with(WorkerOptions{}, std::move(ui), std::move(entry),
                                  std::move(session_name));
}

}  // namespace vexa
