#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/outcome.h"
#include "core/wait_list.h"

namespace zorvane {

namespace detail {
struct JoinState : WaitList {
  bool finished = false;               // guarded by mutex
  std::optional<std::string> failure;  // guarded by mutex
};
std::string describe(std::exception_ptr e);
}  // namespace detail

// Handle of a task started with spawn_joinable.
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::JoinState> s) : state_(std::move(s)) {}

  bool valid() const { return state_ != nullptr; }
  bool finished() const;
  // Waits for the task to end: a failure with its text when it ended by an exception
  // (cancellation included).
  awaitable<Outcome> join();

 private:
  std::shared_ptr<detail::JoinState> state_;
};

// Starts a long-lived task. An exception escaping it is logged instead of being lost,
// and the agent carries on.
void spawn_task(const asio::any_io_executor& ex, std::string name, awaitable<void> task);

// Like spawn_task, but the task's end (and how it ended) can be awaited.
JoinHandle spawn_joinable(const asio::any_io_executor& ex, std::string name, awaitable<void> task);

}  // namespace zorvane
