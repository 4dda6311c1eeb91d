// A scripted device connection for driving the worker: each operation answers
// from its own queue (or a fallback once the queue is empty), every call is
// logged, and destroying the backend sets the script's `closed` flag. The
// script outlives the backend, so tests inspect it after the worker ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "model/model.h"
#include "worker/backend.h"
#include "worker/worker.h"

namespace vexa::testing {

struct FakeCall {
  std::string operation;  // "read", "status", "write", ...
  std::vector<ValueEdit> edits;
  std::uint32_t revision = 0;
};

class FakeDeviceScript {
 public:
  explicit FakeDeviceScript(SettingsSnapshot fallback = {}) : fallback_(std::move(fallback)) {}

  // Queued answers, taken in order; an empty queue answers with the fallback
  // snapshot (or its state, or `identify_ms`).
  void queue_read(Result<SettingsSnapshot> r) { push(reads_, std::move(r)); }
  void queue_write(Result<SettingsSnapshot> r) { push(writes_, std::move(r)); }
  void queue_save(Result<SettingsSnapshot> r) { push(saves_, std::move(r)); }
  void queue_legacy_save(Result<SettingsSnapshot> r) { push(legacy_saves_, std::move(r)); }
  void queue_status(Result<SettingsState> r) { push(statuses_, std::move(r)); }
  void queue_identify(Result<std::uint16_t> r) { push(identifies_, std::move(r)); }
  void set_fallback(SettingsSnapshot s) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(s);
  }
  // Makes the opener fail with this error.
  void fail_open(Error e) {
    std::lock_guard lock(mutex_);
    open_error_ = std::move(e);
  }

  [[nodiscard]] std::vector<FakeCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Just the operation names, in call order.
  [[nodiscard]] std::vector<std::string> operations() const;
  [[nodiscard]] bool closed() const { return closed_.load(); }
  [[nodiscard]] bool opened() const { return opened_.load(); }

  // An opener for `WorkerOptions::open` that hands out a backend on this script.
  static BackendOpener opener(std::shared_ptr<FakeDeviceScript> script);

 private:
  friend class FakeBackend;
  template <class T>
  void push(std::deque<T>& queue, T value) {
    std::lock_guard lock(mutex_);
    queue.push_back(std::move(value));
  }
  template <class T>
  std::optional<T> take(std::deque<T>& queue) {
    if (queue.empty()) return std::nullopt;
    T value = std::move(queue.front());
    queue.pop_front();
    return value;
  }

  mutable std::mutex mutex_;
  SettingsSnapshot fallback_;
  std::uint16_t identify_ms_ = 1000;
  std::optional<Error> open_error_;
  std::deque<Result<SettingsSnapshot>> reads_, writes_, saves_, legacy_saves_;
  std::deque<Result<SettingsState>> statuses_;
  std::deque<Result<std::uint16_t>> identifies_;
  std::vector<FakeCall> calls_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> opened_{false};
};

class FakeBackend final : public DeviceBackend {
 public:
  explicit FakeBackend(std::shared_ptr<FakeDeviceScript> script);
  ~FakeBackend() override;

  Result<SettingsSnapshot> legacy_save(const std::vector<ValueEdit>& edits,
                                       std::uint32_t revision) override;
  Result<std::uint16_t> identify() override;
  Result<SettingsSnapshot> read() override;
  Result<SettingsState> status() override;
  Result<SettingsSnapshot> write(const std::vector<ValueEdit>& edits,
                                 std::uint32_t revision) override;
  Result<SettingsSnapshot> save(std::uint32_t revision) override;

 private:
  Result<SettingsSnapshot> snapshot_call(std::deque<Result<SettingsSnapshot>>& queue,
                                         FakeCall call);
  std::shared_ptr<FakeDeviceScript> script_;
};

// A small snapshot whose revision and dirty flag tell snapshots apart.
SettingsSnapshot fake_snapshot(std::uint32_t revision, bool dirty = false,
                               std::uint32_t persisted = 1);

}  // namespace vexa::testing
