/*
 * Plays the worker side of the UI's channels: each spawn creates a command and an event channel,
 * returns the UI's ends and keeps the far ends in a FakeWorker.
 */
#include "support/fake_workers.h"

namespace vexa::testing {

std::vector<DeviceCommand> FakeWorker::take_commands() {
  std::vector<DeviceCommand> out;
  while (auto received = commands.try_recv()) out.push_back(std::move(*received.value));
  return out;
}

WorkerSpawner FakeWorkers::spawner() const {
  // The lambda shares ownership of the list, so it can outlive this FakeWorkers.
  auto spawned = spawned_;
  return [spawned](const RepaintHandle&, const std::optional<DeviceEntry>& entry,
                   const std::string& name) {
    auto [command_tx, command_rx] = make_channel<DeviceCommand>();
    auto [event_tx, event_rx] = make_channel<DeviceEvent>();
    auto worker = std::make_shared<FakeWorker>();
    worker->entry = entry;
    worker->name = name;
    worker->commands = std::move(command_rx);
    worker->events = std::move(event_tx);
    spawned->push_back(worker);
    return WorkerChannels{std::move(command_tx), std::move(event_rx)};
  };
}

}  // namespace vexa::testing
