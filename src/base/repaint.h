// The one repaint handle every thread uses to ask the UI for a frame. Copies
// share one target; once the window is gone (detach) requests do nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace vexa {

class RepaintHandle {
 public:
  using Clock = std::chrono::steady_clock;

  // An inert handle: requests go nowhere.
  RepaintHandle() = default;

  // A live handle; `wake` runs on the requesting thread and must be thread-safe
  // (the window runner posts an empty event).
  static RepaintHandle create(std::function<void()> wake = {}) {
    RepaintHandle h;
    h.state_ = std::make_shared<State>();
    h.state_->wake = std::move(wake);
    return h;
  }

  // Asks for a frame as soon as possible.
  void request() const {
    if (!state_) return;
    std::function<void()> wake;
    {
      std::lock_guard lock(state_->mutex);
      ++state_->requests;
      state_->deadline = Clock::now();
      wake = state_->wake;
    }
    if (wake) wake();
  }

  // Asks for a frame no later than `delay` from now.
  void request_after(Clock::duration delay) const {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    auto at = Clock::now() + delay;
    if (!state_->deadline || at < *state_->deadline) state_->deadline = at;
  }

  // The earliest requested frame time, cleared by the call (window runner).
  std::optional<Clock::time_point> take_deadline() const {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    auto d = state_->deadline;
    state_->deadline.reset();
    return d;
  }

  // Number of `request` calls so far (tests and diagnostics).
  [[nodiscard]] std::uint64_t requests() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->requests;
  }

  // The window is gone: later requests only count.
  void detach() const {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->wake = nullptr;
  }

 private:
  struct State {
    std::mutex mutex;
    std::function<void()> wake;
    std::optional<Clock::time_point> deadline;
    std::uint64_t requests = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace vexa
