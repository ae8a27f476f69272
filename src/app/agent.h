#pragma once

#include <memory>

#include "core/asio.h"
#include "core/context.h"

namespace zorvane::app {

// The agent: it owns what it starts (the command-and-control link, the local web server and
// the tunnel); whoever starts it calls stop().
class Agent {
 public:
  explicit Agent(AgentContextPtr context);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Shared cells, logging, then the long-lived tasks. Returns once everything is started.
  awaitable<void> start();
  // Cancels what start() started and returns once all of it has ended.
  awaitable<void> stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Runs the agent on the one event-loop thread and waits on that thread for ever.
[[noreturn]] void start_main_runtime(AgentContextPtr context);

// Writes the agent's version to standard output.
void print_version();

}  // namespace zorvane::app
