#pragma once

#include "core/asio.h"
#include "core/task_group.h"

namespace zorvane {

// Ends every task of `group` and waits until all have ended. A caller that is itself being
// cancelled resets its own cancellation first (co_await
// asio::this_coro::reset_cancellation_state()): a cancelled coroutine's next co_await,
// this one included, would otherwise throw before the wait, and the tasks would outlive it.
inline awaitable<void> cancel_and_wait(TaskGroup& group) {
  group.cancel_all();
  co_await group.wait();
}

}  // namespace zorvane
