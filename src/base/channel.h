// The one channel type between threads: unbounded, many senders, one receiver.
// A send to a dropped receiver fails quietly; a receiver tells "empty" from
// "closed" (every sender gone and nothing left).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vexa {

enum class RecvStatus { Value, Empty, Closed };

// value is filled just when status is Value, which is also what the bool conversion tests.
template <class T>
struct Received {
  RecvStatus status = RecvStatus::Empty;
  std::optional<T> value;
  explicit operator bool() const { return status == RecvStatus::Value; }
};

namespace detail {
// Shared by both ends through shared_ptr, so it lives until the last of them lets go. The mutex
// guards queue, senders and receiver_alive.
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  // A copy counts as another sender, while a move hands over the existing count: the moved-from
  // sender is left empty and its destructor does nothing.
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  // Taking the argument by value covers copy, move and self-assignment. The old channel leaves in
  // other, whose destructor detaches from it.
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { detach(); }

  // False when the receiver is gone (or this sender is empty).
  bool send(T value) const {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
    }
    // Notifying after the unlock spares the woken receiver from running straight into a held
    // mutex.
    state_->ready.notify_one();
    return true;
  }

  // A snapshot: the receiver may go away right after this returns, so send() still has to be
  // checked.
  [[nodiscard]] bool connected() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    attach();
  }
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    {
      // The count changes under the mutex so that a receiver between testing its condition and
      // going to sleep cannot miss it. The notification then lets a blocked receiver notice that
      // no sender is left.
      std::lock_guard lock(state_->mutex);
      --state_->senders;
    }
    state_->ready.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  // Closes the current channel first, so its senders find out that their receiver is gone.
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  Received<T> try_recv() {
    if (!state_) return {RecvStatus::Closed, std::nullopt};
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

  // The predicate absorbs spurious wake-ups. When the time runs out with senders still present,
  // the result is Empty.
  Received<T> recv_timeout(std::chrono::steady_clock::duration timeout) {
    if (!state_) return {RecvStatus::Closed, std::nullopt};
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_for(lock, timeout,
                           [&] { return !state_->queue.empty() || state_->senders == 0; });
    return take_locked();
  }

  // Blocks until a value arrives or every sender is gone.
  Received<T> recv() {
    if (!state_) return {RecvStatus::Closed, std::nullopt};
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return take_locked();
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  // The caller must hold the mutex. The queue is looked at first, so values sent before the last
  // sender left are still delivered before Closed is reported.
  Received<T> take_locked() {
    if (!state_->queue.empty()) {
      Received<T> r{RecvStatus::Value, std::move(state_->queue.front())};
      state_->queue.pop_front();
      return r;
    }
    return {state_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty, std::nullopt};
  }

  // The leftover values are swapped out under the lock but destroyed after it is released. A value
  // that itself holds a Sender of this channel would otherwise lock the mutex a second time in its
  // destructor.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  // The Sender constructor raises the count to 1 before the pair is returned, so a new receiver
  // reads Empty, not Closed.
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

// A message without content (acknowledgements).
struct Signal {};

}  // namespace vexa
