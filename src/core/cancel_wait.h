#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>

#include "core/asio.h"
#include "core/task_group.h"

namespace zorvane {

// Cancels every task of the group and returns once each has ended: nothing the group started
// outlives this wait. An owner that is itself being cancelled first resets its cancellation
// state (co_await asio::this_coro::reset_cancellation_state()), since until then any co_await
// of a coroutine throws at once.
inline awaitable<void> cancel_and_wait(TaskGroup& tasks) {
  tasks.cancel_all();
  auto wait = tasks.wait();
  co_await std::move(wait);
}

// Runs `op` to its end whatever happens to the caller: a cancellation that arrives meanwhile
// is not forwarded into it, and the caller sees it at its next await instead. For work whose
// outcome must be known (a frame that may already be on the wire) and that ends by itself.
template <typename T>
awaitable<T> run_to_end(awaitable<T> op) {
  auto ex = co_await asio::this_coro::executor;
  auto run =
      asio::co_spawn(ex, std::move(op),
                     asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  co_return co_await std::move(run);
}

}  // namespace zorvane
