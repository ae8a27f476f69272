#include "core/task_group.h"

#include <mutex>

#include "core/log_targets.h"
#include "core/logging.h"
#include "core/task.h"

namespace zorvane {

namespace {
struct Entry {
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<asio::cancellation_signal> signal;
};

void emit_on(const Entry& e) {
  asio::post(e.strand, [signal = e.signal] { signal->emit(asio::cancellation_type::terminal); });
}

bool is_cancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& ex) {
    return ex.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}
}  // namespace

struct TaskGroup::State : detail::WaitList {
  // Registration and the spawn happen under this lock, so that a cancellation never
  // reaches a slot before the task's handler sits on it.
  std::mutex spawn_mutex;
  std::map<std::uint64_t, Entry> tasks;  // guarded by mutex
  std::uint64_t next_id = 0;             // guarded by mutex
  bool cancelled = false;                // guarded by mutex
};

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() {
  cancel_all();
}

void TaskGroup::start(const asio::any_io_executor& ex, std::string name, awaitable<void> task) {
  // A task started from a task of a group would otherwise nest its strand in that task's.
  asio::any_io_executor base = ex;
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) base = s->get_inner_executor();
  std::lock_guard spawn(state_->spawn_mutex);
  Entry entry{asio::make_strand(base), std::make_shared<asio::cancellation_signal>()};
  std::uint64_t id = 0;
  bool cancel_now = false;
  {
    std::lock_guard l(state_->mutex);
    id = ++state_->next_id;
    state_->tasks.emplace(id, entry);
    cancel_now = state_->cancelled;
  }
  auto done = [st = state_, id, name = std::move(name), entry](std::exception_ptr e) {
    if (e && !is_cancellation(e)) {
      log::error(kAgentTarget, "Task {} ended with an exception: {}", name, detail::describe(e));
    }
    {
      std::lock_guard l(st->mutex);
      st->tasks.erase(id);
      if (st->tasks.empty()) st->complete_all();
    }
    // The signal's slot is still in use while this handler runs; release it afterwards.
    asio::post(entry.strand, [signal = entry.signal] {});
  };
  asio::co_spawn(entry.strand, std::move(task),
                 asio::bind_cancellation_slot(entry.signal->slot(), std::move(done)));
  if (cancel_now) emit_on(entry);
}

void TaskGroup::cancel_all() {
  std::lock_guard spawn(state_->spawn_mutex);
  std::lock_guard l(state_->mutex);
  state_->cancelled = true;
  for (auto& [id, entry] : state_->tasks) emit_on(entry);
}

awaitable<void> TaskGroup::wait() {
  auto st = state_;
  // Named first: the closure owns its captures (README: Conventions).
  auto ready = [st] { return st->tasks.empty(); };
  auto op = st->async_wait(std::move(ready), asio::use_awaitable);
  co_await std::move(op);
}

std::size_t TaskGroup::size() const {
  std::lock_guard l(state_->mutex);
  return state_->tasks.size();
}

}  // namespace zorvane
