// Time as a seam: the real clock for the program, a manual one for tests, so
// time-outs and poll intervals keep their real values and tests stay fast.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace vexa {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;
  virtual time_point now() = 0;
  virtual void sleep_for(duration d) = 0;
};

class SystemClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(duration d) override { std::this_thread::sleep_for(d); }
  static SystemClock& instance() {
    static SystemClock clock;
    return clock;
  }
};

// Sleeping advances the clock instantly.
class ManualClock final : public Clock {
 public:
  time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep_for(duration d) override { advance(d); }
  void advance(duration d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }

 private:
  std::mutex mutex_;
  time_point now_{std::chrono::hours(1)};
};

}  // namespace vexa
