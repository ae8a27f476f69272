#pragma once

#include <memory>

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

  void unlock() {
    std::lock_guard l(list_->mutex);
    // Ownership passes to the oldest waiter without the lock ever looking free.
    if (!list_->complete_front()) locked_ = false;
  }

 private:
  std::shared_ptr<detail::WaitList> list_;
  bool locked_ = false;  // guarded by list_->mutex
};

// A value behind a fair async mutex, shared by reference counting between tasks.
template <typename T>
struct Locked {
  explicit Locked(T v = T{}) : value(std::move(v)) {}
  AsyncMutex mutex;
  T value;

  // Short read under the lock.
  awaitable<T> get() {
    auto g = co_await mutex.lock();
    co_return value;
  }
  awaitable<void> set(T v) {
    auto g = co_await mutex.lock();
    value = std::move(v);
  }
};

}  // namespace zorvane
