// What a device session needs from the UI thread: the repaint handle, the
// clock and the worker spawner. Tests swap the clock and the spawner; the
// program uses the real ones.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/repaint.h"
#include "model/model.h"
#include "worker/worker.h"

namespace vexa {

// Starts one device worker: (repaint, entry or none for the demo device,
// session name) -> command sender and event receiver.
using WorkerSpawner = std::function<WorkerChannels(
    const RepaintHandle&, const std::optional<DeviceEntry>&, const std::string&)>;

struct SessionContext {
  RepaintHandle repaint;
  Clock* clock = &SystemClock::instance();
  WorkerSpawner spawn_worker;  // empty: spawn_device_worker
};

}  // namespace vexa
