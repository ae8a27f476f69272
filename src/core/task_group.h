#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/wait_list.h"

namespace zorvane {

// Owns a set of named tasks: starts them, cancels them all and waits until every one has
// ended, so that nothing it started outlives it. Each task runs on a strand of its own and
// is cancelled with a terminal cancellation, which ends it at its current await point. An
// exception other than the cancellation is logged with the task's name.
class TaskGroup {
 public:
  TaskGroup();
  // Cancels what is still running (it cannot wait here; owners call wait() first).
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // A task started after cancel_all() is cancelled at once.
  void start(const asio::any_io_executor& ex, std::string name, awaitable<void> task);
  void cancel_all();
  // Returns once no task of the group runs.
  awaitable<void> wait();
  std::size_t size() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zorvane
