#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

#include "core/wait_list.h"

namespace zorvane {

// A fair asynchronous mutex: waiters are served first come, first served, and unlocking
// hands the lock straight to the oldest waiter, so a task that releases and re-locks at
// once queues behind those already waiting.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : mutex_(m) {}
    Guard(Guard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        mutex_ = std::exchange(o.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
    }
    bool owns_lock() const { return mutex_ != nullptr; }

   private:
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() : list_(std::make_shared<detail::WaitList>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Throws system_error(operation_aborted) if the wait is cancelled; a cancelled waiter
  // leaves the queue without ever owning the lock.
  awaitable<Guard> lock() {
    auto take_if_free = [this] {
      if (locked_) return false;
      locked_ = true;
      return true;
    };
    auto wait = list_->async_wait(std::move(take_if_free), asio::use_awaitable);
    co_await std::move(wait);
    co_return Guard(this);
  }

  Guard try_lock() {
    std::lock_guard l(list_->mutex);
    if (locked_) return Guard();
    locked_ = true;
    return Guard(this);
  }

  // How many tasks wait for the lock now.
  std::size_t waiters() const {
    std::lock_guard l(list_->mutex);
    return list_->size();
  }

  // Runs at every unlock while the unlocking task still owns the lock. Set once, before
  // the mutex is shared.
  void on_unlock(std::function<void()> hook) { on_unlock_ = std::move(hook); }

  void unlock() {
    if (on_unlock_) on_unlock_();
    std::lock_guard l(list_->mutex);
    // Ownership passes to the oldest waiter without the lock ever looking free.
    if (!list_->complete_front()) locked_ = false;
  }

 private:
  std::shared_ptr<detail::WaitList> list_;
  bool locked_ = false;  // guarded by list_->mutex
  std::function<void()> on_unlock_;
};

// A counter of changes that tasks can wait on: wake-ups instead of polling.
class ChangeSignal {
 public:
  ChangeSignal() : state_(std::make_shared<State>()) {}

  std::uint64_t version() const {
    std::lock_guard l(state_->mutex);
    return state_->version;
  }
  void notify() {
    std::lock_guard l(state_->mutex);
    ++state_->version;
    state_->complete_all();
  }
  // Returns once the version differs from `seen`.
  awaitable<void> wait_past(std::uint64_t seen) {
    auto st = state_;
    // Named first: the closure owns its captures (README: Conventions).
    auto ready = [st, seen] { return st->version != seen; };
    auto op = st->async_wait(std::move(ready), asio::use_awaitable);
    co_await std::move(op);
  }

 private:
  struct State : detail::WaitList {
    std::uint64_t version = 0;  // guarded by mutex
  };
  std::shared_ptr<State> state_;
};

// A value behind a fair async mutex, shared by reference counting between tasks.
template <typename T>
struct Locked {
  explicit Locked(T v = T{}) : value(std::move(v)) {
    // Small values (flags, modes, counters) tell subscribers when an unlock leaves them
    // changed, whoever wrote them and however.
    if constexpr (std::is_scalar_v<T>) {
      last_ = value;
      mutex.on_unlock([this] {
        if (value == last_) return;
        last_ = value;
        std::lock_guard l(listeners_mutex_);
        std::erase_if(listeners_, [](auto& w) { return w.expired(); });
        for (auto& w : listeners_)
          if (auto s = w.lock()) s->notify();
      });
    }
  }
  AsyncMutex mutex;
  T value;

  // `signal` is notified each time the value is left changed (scalar values only).
  void subscribe(const std::shared_ptr<ChangeSignal>& signal) {
    static_assert(std::is_scalar_v<T>);
    std::lock_guard l(listeners_mutex_);
    listeners_.push_back(signal);
  }

  // Short read under the lock.
  awaitable<T> get() {
    auto g = co_await mutex.lock();
    co_return value;
  }
  awaitable<void> set(T v) {
    auto g = co_await mutex.lock();
    value = std::move(v);
  }

 private:
  std::conditional_t<std::is_scalar_v<T>, T, char> last_{};  // touched only by the lock's owner
  std::mutex listeners_mutex_;
  std::vector<std::weak_ptr<ChangeSignal>> listeners_;
};

}  // namespace zorvane
