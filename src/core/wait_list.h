#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "core/asio.h"

namespace zorvane::detail {

// A FIFO of suspended operations guarded by one std::mutex, the building block of the
// async mutex, the watch cell and the join handle. The owner keeps its own state under
// `mutex` so that "check the state, else enqueue" is one step. Completions are always
// posted to the waiter's executor, never run inline under the lock. A waiter whose
// operation is cancelled leaves the queue and completes with operation_aborted.
class WaitList : public std::enable_shared_from_this<WaitList> {
 public:
  using Handler = asio::any_completion_handler<void(error_code)>;

  std::mutex mutex;

  // With `mutex` held: wake the oldest waiter. Returns false if nobody waits.
  bool complete_front(error_code ec = {}) {
    if (waiters_.empty()) return false;
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    post(std::move(w), ec);
    return true;
  }

  // With `mutex` held: wake every waiter.
  void complete_all(error_code ec = {}) {
    while (complete_front(ec)) {
    }
  }

  bool empty() const { return waiters_.empty(); }
  std::size_t size() const { return waiters_.size(); }

  // Waits until `ready()` (called with `mutex` held) is true at the time of the call or a
  // later complete_front/complete_all wakes this waiter. `on_ready` runs under the lock when
  // the operation completes at once (e.g. to take a lock that is free).
  template <typename Ready, typename Token>
  auto async_wait(Ready ready, Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [self = shared_from_this(), ready = std::move(ready)](auto handler) mutable {
          std::unique_lock lock(self->mutex);
          asio::any_io_executor ex = asio::get_associated_executor(handler);
          if (ready()) {
            lock.unlock();
            post(Waiter{0, std::move(ex), Handler(std::move(handler))}, {});
            return;
          }
          // Wrap first: the wrapper takes over the handler's slot with a state of its own,
          // so our canceller must sit on the wrapper's slot, not the original one.
          Handler wrapped(std::move(handler));
          auto slot = wrapped.get_cancellation_slot();
          std::uint64_t id = ++self->next_id_;
          if (slot.is_connected()) {
            slot.template emplace<Canceller>(std::weak_ptr<WaitList>(self), id);
          }
          self->waiters_.push_back(Waiter{id, std::move(ex), std::move(wrapped)});
        },
        token);
  }

 private:
  struct Waiter {
    std::uint64_t id;
    asio::any_io_executor executor;
    Handler handler;
  };

  struct Canceller {
    std::weak_ptr<WaitList> list;
    std::uint64_t id;
    void operator()(asio::cancellation_type type) const {
      if (type == asio::cancellation_type::none) return;
      if (auto l = list.lock()) l->cancel(id);
    }
  };

  static void post(Waiter w, error_code ec) {
    asio::post(w.executor, asio::append(std::move(w.handler), ec));
  }

  void cancel(std::uint64_t id) {
    std::lock_guard lock(mutex);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->id == id) {
        auto w = std::move(*it);
        waiters_.erase(it);
        post(std::move(w), asio::error::operation_aborted);
        return;
      }
    }
  }

  std::list<Waiter> waiters_;
  std::uint64_t next_id_ = 0;
};

}  // namespace zorvane::detail
