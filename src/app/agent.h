#pragma once

#include <memory>

#include "core/asio.h"

namespace zorvane::app {

// The agent's main task. It owns what it starts: the command-and-control link, the local web
// server and the tunnel; whoever starts it calls stop().
class MainTask {
 public:
  MainTask();
  ~MainTask();
  MainTask(const MainTask&) = delete;
  MainTask& operator=(const MainTask&) = delete;

  // Shared cells, logging, then the long-lived tasks. Returns once everything is started.
  awaitable<void> start();
  // Cancels what start() started and returns once all of it has ended.
  awaitable<void> stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Builds the multi-threaded runtime, runs async_main on it and idles for ever.
[[noreturn]] void start_main_runtime();

void get_version();

}  // namespace zorvane::app
