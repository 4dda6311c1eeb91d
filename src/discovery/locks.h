// The two process-wide guards between device discovery and firmware flashing.
// A scan and a flash must never overlap: the flash resets the board and talks
// to its bootloader while a scan would enumerate and open the same ports.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

namespace vexa {

// A mutex that remembers a holder failing while holding it. Once poisoned it
// stays poisoned for the life of the process: whatever the holder was doing
// to the board was cut off half-way, so nothing may assume the ports are in a
// known state again.
class PoisonableMutex {
 public:
  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard(Guard&& other) noexcept
        : mutex_(other.mutex_),
          exceptions_(other.exceptions_),
          failed_(other.failed_),
          was_poisoned_(other.was_poisoned_) {
      other.mutex_ = nullptr;
    }
    Guard& operator=(Guard&&) = delete;
    // Unwinding out of the holder's scope counts as a failure.
    ~Guard() { unlock(); }

    // The lock was already poisoned when it was taken.
    [[nodiscard]] bool poisoned() const { return was_poisoned_; }
    [[nodiscard]] bool holds() const { return mutex_ != nullptr; }

    // The holder failed: poisons the lock when it is released.
    void fail() { failed_ = true; }

    void unlock() {
      if (!mutex_) return;
      if (failed_ || std::uncaught_exceptions() > exceptions_) {
        mutex_->poisoned_.store(true, std::memory_order_release);
      }
      mutex_->mutex_.unlock();
      mutex_ = nullptr;
    }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex& mutex)
        : mutex_(&mutex),
          exceptions_(std::uncaught_exceptions()),
          was_poisoned_(mutex.poisoned_.load(std::memory_order_acquire)) {}

    PoisonableMutex* mutex_;
    int exceptions_;
    bool failed_ = false;
    bool was_poisoned_ = false;
  };

  constexpr PoisonableMutex() = default;
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  // Blocks until the lock is free. A poisoned lock is still taken; the guard
  // tells the caller, who then releases it and gives up.
  [[nodiscard]] Guard lock() {
    mutex_.lock();
    return Guard(*this);
  }

  [[nodiscard]] bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

// A flag that only a compare-and-swap can raise, so two updates can never
// both believe they own it.
class UpdateFlag {
 public:
  constexpr UpdateFlag() = default;
  UpdateFlag(const UpdateFlag&) = delete;
  UpdateFlag& operator=(const UpdateFlag&) = delete;

  // False → true; false when another update already holds the flag.
  [[nodiscard]] bool try_set() {
    bool expected = false;
    return set_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
  }
  // Returns whether it was set.
  bool clear() { return set_.exchange(false, std::memory_order_acq_rel); }
  [[nodiscard]] bool is_set() const { return set_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> set_{false};
};

// Held by each discovery scan and by a flash from bootloader entry until
// read-back verification ends.
inline constinit PoisonableMutex DISCOVERY_LOCK;

// Set while a firmware install or manual flash runs or is being prepared.
inline constinit UpdateFlag FIRMWARE_UPDATE_RUNNING;

}  // namespace vexa
