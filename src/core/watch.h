#pragma once

#include <memory>
#include <utility>

#include "core/wait_list.h"

namespace zorvane {

namespace detail {
template <typename T>
struct WatchState : WaitList {
  explicit WatchState(T v) : value(std::move(v)) {}
  T value;                    // guarded by mutex
  std::uint64_t version = 0;  // guarded by mutex
  bool sender_alive = true;   // guarded by mutex
  std::size_t receivers = 0;  // guarded by mutex
};
}  // namespace detail

template <typename T>
class WatchReceiver;

// Writing side of a value with change notification (one writer, any number of readers).
template <typename T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    close();
    state_ = std::move(o.state_);
    return *this;
  }
  ~WatchSender() { close(); }

  // Stores the value and wakes the readers. Returns false when no reader is left to hear it.
  bool send(T v) {
    std::lock_guard l(state_->mutex);
    state_->value = std::move(v);
    ++state_->version;
    state_->complete_all();
    return state_->receivers > 0;
  }

  // Whether some reader still listens.
  bool has_receivers() const {
    std::lock_guard l(state_->mutex);
    return state_->receivers > 0;
  }

  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  void close() {
    if (!state_) return;
    std::lock_guard l(state_->mutex);
    state_->sender_alive = false;
    state_->complete_all();
  }
  std::shared_ptr<detail::WatchState<T>> state_;
};

// Reading side. Each receiver remembers which version it has seen.
template <typename T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {
    std::lock_guard l(state_->mutex);
    ++state_->receivers;
    seen_ = state_->version;
  }
  WatchReceiver(const WatchReceiver& o) : WatchReceiver(o.state_) { seen_ = o.seen_; }
  WatchReceiver(WatchReceiver&& o) noexcept : state_(std::move(o.state_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(state_, o.state_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!state_) return;
    std::lock_guard l(state_->mutex);
    --state_->receivers;
  }

  T get() const {
    std::lock_guard l(state_->mutex);
    return state_->value;
  }

  // Reads the value and marks it seen.
  T get_and_mark_seen() {
    std::lock_guard l(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  bool sender_alive() const {
    std::lock_guard l(state_->mutex);
    return state_->sender_alive;
  }

  // Waits for a value newer than the last one seen. Returns false, without waiting, once
  // the writer is gone and no unseen value is left.
  awaitable<bool> changed() {
    auto st = state_;
    for (;;) {
      {
        std::lock_guard l(st->mutex);
        if (st->version != seen_) {
          seen_ = st->version;
          co_return true;
        }
        if (!st->sender_alive) co_return false;
      }
      std::uint64_t seen = seen_;
      // Named first: the closure owns its captures (README: Conventions).
      auto ready = [st, seen] { return st->version != seen || !st->sender_alive; };
      auto wait = st->async_wait(std::move(ready), asio::use_awaitable);
      co_await std::move(wait);
    }
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchReceiver<T> rx(state);
  return {WatchSender<T>(std::move(state)), std::move(rx)};
}

}  // namespace zorvane
