// Device workers that are only their far channel ends: a test reads what the
// UI sent and plays the worker's events.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "tabs/context.h"
#include "worker/backend.h"

namespace vexa::testing {

struct FakeWorker {
  std::optional<DeviceEntry> entry;
  std::string name;
  Receiver<DeviceCommand> commands;  // what the UI sent
  Sender<DeviceEvent> events;        // what the UI will read

  // Every command received so far, without blocking.
  std::vector<DeviceCommand> take_commands();
  void send(DeviceEvent event) { events.send(std::move(event)); }
  // The worker ends: its event sender goes.
  void end() { events = Sender<DeviceEvent>(); }
};

class FakeWorkers {
 public:
  FakeWorkers() : spawned_(std::make_shared<std::vector<std::shared_ptr<FakeWorker>>>()) {}

  [[nodiscard]] WorkerSpawner spawner() const;
  [[nodiscard]] std::size_t size() const { return spawned_->size(); }
  FakeWorker& operator[](std::size_t i) { return *(*spawned_)[i]; }
  FakeWorker& last() { return *spawned_->back(); }

 private:
  std::shared_ptr<std::vector<std::shared_ptr<FakeWorker>>> spawned_;
};

template <class T>
bool holds(const DeviceCommand& command) {
  return std::holds_alternative<T>(command);
}

}  // namespace vexa::testing
