// One worker thread per open device: it alone owns the device's connection,
// takes commands from the UI and answers with events, and polls the settings
// status while idle so changes made elsewhere reach the page.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/repaint.h"
#include "model/model.h"
#include "worker/backend.h"

namespace vexa {

inline constexpr const char* DEMO_SESSION_PREFIX = "demo:";
inline constexpr const char* SERIAL_PATH_PREFIX = "serial:";

// Opens the connection for an entry; no entry is the demo device.
using BackendOpener =
    std::function<Result<std::unique_ptr<DeviceBackend>>(const std::optional<DeviceEntry>&)>;

// The real opener: demo, legacy serial ("serial:" paths) or management HID.
Result<std::unique_ptr<DeviceBackend>> open_device_backend(const std::optional<DeviceEntry>& entry);
// The same with the clock a management session waits on between its polls.
Result<std::unique_ptr<DeviceBackend>> open_device_backend(const std::optional<DeviceEntry>& entry,
                                                           Clock& hid_clock);

// What a worker depends on besides its channels; tests swap in a scripted
// backend and short waits.
struct WorkerOptions {
  BackendOpener open = [](const std::optional<DeviceEntry>& entry) {
    return open_device_backend(entry);
  };
  Clock* clock = &SystemClock::instance();
  std::chrono::steady_clock::duration command_wait = std::chrono::milliseconds(120);
  std::chrono::steady_clock::duration poll_interval = std::chrono::milliseconds(1500);
};

using WorkerChannels = std::pair<Sender<DeviceCommand>, Receiver<DeviceEvent>>;

// Starts a detached worker for the entry (none: the demo device) and returns
// its command sender and event receiver. A thread that cannot start stops the
// program with "failed to spawn thread".
WorkerChannels spawn_device_worker(RepaintHandle ui, std::optional<DeviceEntry> entry,
                                   std::string session_name);

// The same with injected dependencies.
WorkerChannels spawn_device_worker_with(WorkerOptions options, RepaintHandle ui,
                                        std::optional<DeviceEntry> entry, std::string session_name);

// The worker itself; returns when the worker ends. The backend is closed
// before this returns, so the event channel ends only after the device is.
void run_device_worker(Receiver<DeviceCommand> commands, Sender<DeviceEvent> events,
                       RepaintHandle ui, std::string session_name, std::optional<DeviceEntry> entry,
                       const WorkerOptions& options = {});

}  // namespace vexa
