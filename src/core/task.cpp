#include "core/task.h"

#include "core/log_targets.h"
#include "core/logging.h"

namespace zorvane {

namespace detail {
// Needs a non-null exception_ptr, since rethrowing a null one is undefined; both callers test it
// first.
std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}
}  // namespace detail

bool JoinHandle::finished() const {
  std::lock_guard l(state_->mutex);
  return state_->finished;
}

awaitable<Outcome> JoinHandle::join() {
  auto st = state_;
  // Named first: the closure owns its captures (README: Conventions).
  auto ready = [st] { return st->finished; };
  auto wait = st->async_wait(std::move(ready), asio::use_awaitable);
  co_await std::move(wait);
  std::lock_guard l(st->mutex);
  if (st->failure) co_return *st->failure;
  co_return Outcome();
}

void spawn_task(const asio::any_io_executor& ex, std::string name, awaitable<void> task) {
  asio::co_spawn(ex, std::move(task), [name = std::move(name)](std::exception_ptr e) {
    if (e)
      log::error(kAgentTarget, "Task {} ended with an exception: {}", name, detail::describe(e));
  });
}

JoinHandle spawn_joinable(const asio::any_io_executor& ex, std::string name, awaitable<void> task) {
  auto state = std::make_shared<detail::JoinState>();
  asio::co_spawn(ex, std::move(task), [state, name = std::move(name)](std::exception_ptr e) {
    std::lock_guard l(state->mutex);
    // The failure is stored before waiters are completed, and under the same lock, so join() reads
    // the final result.
    if (e) state->failure = fmt::format("task {}: {}", name, detail::describe(e));
    state->finished = true;
    state->complete_all();
  });
  return JoinHandle(std::move(state));
}

}  // namespace zorvane
