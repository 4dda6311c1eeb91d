// The discovery thread: about once a second, one scan under DISCOVERY_LOCK,
// one result and one repaint request, never while a firmware update runs.
#include <exception>

#include "base/thread.h"
#include "discovery/discovery.h"

namespace vexa {

namespace {

enum class Scan { Skipped, Sent, ReceiverGone };

// One pass of steps 1 to 4: scan unless an update runs or the lock is
// poisoned, then deliver the result.
Scan scan_once(const RepaintHandle& repaint, const Sender<DeviceListResult>& results,
               const DiscoveryOptions& options) {
  if (options.update_running->is_set()) return Scan::Skipped;
  std::optional<DeviceListResult> result;
  {
    auto guard = options.lock->lock();
    if (guard.poisoned()) return Scan::Skipped;
    // A flash sets the flag before it takes the lock; look again now that we
    // hold it so a scan never starts beside a flash.
    if (options.update_running->is_set()) return Scan::Skipped;
    try {
      result = options.list ? options.list() : list_devices(true);
    } catch (...) {
      // The scan died half-way with ports possibly open; from now on every
      // holder must treat the bus as unknown.
      guard.fail();
      return Scan::Skipped;
    }
  }
  if (!results.send(std::move(*result))) return Scan::ReceiverGone;
  repaint.request();
  return Scan::Sent;
}

}  // namespace

void discovery_thread(RepaintHandle repaint, Receiver<Signal> stop,
                      Sender<DeviceListResult> results, DiscoveryOptions options) {
  try {
    while (true) {
      // A skipped pass sends nothing, so look for a vanished receiver here too.
      if (!results.connected()) return;
      if (scan_once(repaint, results, options) == Scan::ReceiverGone) return;
      // A stop message and a dropped stop sender both end the thread.
      if (stop.recv_timeout(options.interval).status != RecvStatus::Empty) return;
    }
  } catch (...) {
    // Nothing may leave a thread body; the UI just stops getting results.
  }
}

DiscoveryHandle spawn_discovery_thread(RepaintHandle repaint, DiscoveryOptions options) {
  auto [stop_tx, stop_rx] = make_channel<Signal>();
  auto [results_tx, results_rx] = make_channel<DeviceListResult>();
  spawn_detached([repaint = std::move(repaint), stop = std::move(stop_rx),
                  results = std::move(results_tx), options = std::move(options)]() mutable {
    discovery_thread(std::move(repaint), std::move(stop), std::move(results), std::move(options));
  });
  return DiscoveryHandle{std::move(stop_tx), std::move(results_rx)};
}

}  // namespace vexa
