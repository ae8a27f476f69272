#pragma once

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>

#include "core/run_on.h"
#include "core/wait_list.h"

namespace zorvane {

// A bounded multi-producer queue. Unlike an Asio channel, a timed-out or cancelled pop
// never loses or reorders an item: waiters only learn that the state changed, and take
// the item themselves under the lock. close() keeps the items already queued: pops drain
// them first, then report the end.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity)
      : capacity_(capacity == 0 ? 1 : capacity), list_(std::make_shared<detail::WaitList>()) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits while the queue is full. False once the queue is closed (the item is dropped).
  awaitable<bool> push(T value) {
    for (;;) {
      {
        std::lock_guard l(list_->mutex);
        if (closed_) co_return false;
        if (items_.size() < capacity_) {
          items_.push_back(std::move(value));
          list_->complete_all();
          co_return true;
        }
      }
      co_await list_->async_wait([this] { return closed_ || items_.size() < capacity_; },
                                 asio::use_awaitable);
    }
  }

  // Adds without waiting when there is room; false when full or closed.
  bool try_push(T value) {
    std::lock_guard l(list_->mutex);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    list_->complete_all();
    return true;
  }

  // As try_push, for a caller that waits with push() when this fails: `value` is moved from
  // only when it was added (no coroutine for the common case of a queue with room).
  bool push_if_room(T& value) {
    std::lock_guard l(list_->mutex);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    list_->complete_all();
    return true;
  }

  // Adds even beyond the capacity (for the few items that must never be dropped or wait,
  // such as an end marker). False once closed.
  bool force_push(T value) {
    std::lock_guard l(list_->mutex);
    if (closed_) return false;
    items_.push_back(std::move(value));
    list_->complete_all();
    return true;
  }

  std::optional<T> try_pop() {
    std::lock_guard l(list_->mutex);
    return take_locked();
  }

  // Waits for an item; nullopt once the queue is closed and empty.
  awaitable<std::optional<T>> pop() {
    for (;;) {
      {
        std::lock_guard l(list_->mutex);
        if (auto v = take_locked()) co_return v;
        if (closed_) co_return std::nullopt;
      }
      co_await list_->async_wait([this] { return closed_ || !items_.empty(); },
                                 asio::use_awaitable);
    }
  }

  // Waits at most `window` for an item; nullopt on timeout, or when closed and empty
  // (tell them apart with closed()).
  awaitable<std::optional<T>> pop_for(std::chrono::steady_clock::duration window) {
    return pop_until(std::chrono::steady_clock::now() + window);
  }

  // As pop_for, up to a point in time.
  awaitable<std::optional<T>> pop_until(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      {
        std::lock_guard l(list_->mutex);
        if (auto v = take_locked()) co_return v;
        if (closed_) co_return std::nullopt;
      }
      if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
      // On a strand of its own: Asio's parallel group may still emit cancellations from
      // its launch while, on another thread, a completion has already ended the wait and
      // freed the timer.
      auto strand = asio::make_strand(co_await asio::this_coro::executor);
      auto op = run_on(strand, wait_until(deadline));
      co_await std::move(op);
    }
  }

  void close() {
    std::lock_guard l(list_->mutex);
    closed_ = true;
    list_->complete_all();
  }

  bool closed() const {
    std::lock_guard l(list_->mutex);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard l(list_->mutex);
    return items_.size();
  }

 private:
  // Returns when the queue may have changed or the deadline passed. Whichever ends first
  // cancels the other; both complete before we go on, and an item that arrived is still
  // in the queue for the caller to take.
  awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, deadline);
    // The group's handler has no executor of its own: without this binding the wake-up
    // would go through a thread of Asio's system pool and back (two extra wake-ups).
    auto wait = list_->async_wait([this] { return closed_ || !items_.empty(); },
                                  asio::bind_executor(ex, asio::deferred));
    auto sleep = timer.async_wait(asio::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(wait), std::move(sleep));
    co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  }

  std::optional<T> take_locked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    list_->complete_all();  // room for a waiting producer
    return v;
  }

  const std::size_t capacity_;
  std::shared_ptr<detail::WaitList> list_;
  std::deque<T> items_;  // guarded by list_->mutex
  bool closed_ = false;  // guarded by list_->mutex
};

}  // namespace zorvane
