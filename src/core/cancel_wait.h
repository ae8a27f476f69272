#pragma once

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

}  // namespace zorvane
