// The UI side of one open device: its worker's channels, the last snapshot,
// the user's pending edits with their conflict state, the error text and the
// activity log. Lives on the UI thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/model.h"
#include "tabs/context.h"
#include "tabs/firmware_panel.h"
#include "worker/backend.h"

namespace vexa {

class Texture;  // ui/window/host.h; the device page makes and keeps it

using Instant = std::chrono::steady_clock::time_point;
using EditKey = std::pair<std::uint16_t, std::uint16_t>;  // resource id, parameter id

inline constexpr std::size_t ACTIVITY_LIMIT = 30;
inline constexpr auto LIVE_WRITE_SPACING = std::chrono::milliseconds(40);
inline constexpr auto REOPEN_GRACE = std::chrono::seconds(5);

inline constexpr const char* WORKER_STOPPED = "The device worker stopped. Reconnect the device.";
inline constexpr const char* CONNECTION_CLOSED = "Device connection closed";

// The command sender and event receiver of one worker. Dropping it tells the
// worker to close its device first.
class WorkerHandle {
 public:
  WorkerHandle() = default;
  WorkerHandle(Sender<DeviceCommand> commands, Receiver<DeviceEvent> events)
      : commands_(std::move(commands)), events_(std::move(events)) {}
  explicit WorkerHandle(WorkerChannels channels)
      : WorkerHandle(std::move(channels.first), std::move(channels.second)) {}
  WorkerHandle(WorkerHandle&&) noexcept = default;
  WorkerHandle& operator=(WorkerHandle&& other) noexcept;
  WorkerHandle(const WorkerHandle&) = delete;
  WorkerHandle& operator=(const WorkerHandle&) = delete;
  ~WorkerHandle() { close(); }

  // False when the worker has ended (its receiver is gone).
  bool send(DeviceCommand command) const;
  Received<DeviceEvent> try_recv() { return events_.try_recv(); }
  [[nodiscard]] const Sender<DeviceCommand>& commands() const { return commands_; }

 private:
  void close();

  Sender<DeviceCommand> commands_;
  Receiver<DeviceEvent> events_;
};

struct PendingEdit {
  Bytes base;    // the device value the edit is based on
  Bytes edited;  // the value the user set
  bool conflict = false;
  friend bool operator==(const PendingEdit&, const PendingEdit&) = default;
};

using PendingEdits = std::map<EditKey, PendingEdit>;
using SentEdits = std::map<EditKey, Bytes>;

struct DeviceSession {
  SessionContext context;
  std::optional<SentEdits> sent_edits;
  FirmwarePanel firmware;
  std::optional<DeviceEntry> entry;
  std::shared_ptr<Texture> picture;  // made by the device page
  WorkerHandle worker;
  std::optional<SettingsSnapshot> snapshot;
  std::string id;
  std::string product;
  PendingEdits edits;
  std::optional<std::string> error;
  std::vector<std::string> activity;  // newest first
  std::optional<Instant> last_write_at;
  std::optional<Instant> grace_until;
  std::optional<Instant> identify_started;
  std::uint16_t identify_ms = 0;
  bool attention = false;
  bool identify_on_view = false;
  bool ready = false;
  bool busy = true;
  bool details_open = false;
};

// Why a tab asks to be closed.
struct CloseRequest {
  std::string id;
  std::string reason;
  friend bool operator==(const CloseRequest&, const CloseRequest&) = default;
};

DeviceSession new_device_session(const SessionContext& context, std::optional<DeviceEntry> entry,
                                 std::string id, std::string product);

// The per-frame upkeep of one session: firmware card, events, live edits.
// `tab_id` is the id the tab is kept under (it may lag the session's id).
std::optional<CloseRequest> update_session(DeviceSession& session, const std::string& tab_id);

// Applies one worker event; a value means the tab must close.
std::optional<CloseRequest> apply_event(DeviceSession& session, const std::string& tab_id,
                                        DeviceEvent event);

void flush_live_edits(DeviceSession& session);
void send_session_command(DeviceSession& session, DeviceCommand command);
void record_edit(DeviceSession& session, std::uint16_t resource, std::uint16_t parameter,
                 const Bytes& device_value, const Bytes& new_value);
void add_activity(DeviceSession& session, std::string text);

void reconcile_pending_edits(PendingEdits& edits, const SettingsSnapshot& snapshot);
void confirm_sent_edits(PendingEdits& edits, const SettingsSnapshot& snapshot,
                        const SentEdits& sent);

// The current value bytes of one parameter, when the snapshot has it.
const Bytes* snapshot_value(const SettingsSnapshot& snapshot, std::uint16_t resource,
                            std::uint16_t parameter);

bool is_serial_id(std::string_view id);
bool is_demo_id(std::string_view id);

}  // namespace vexa
