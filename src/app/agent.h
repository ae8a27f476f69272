#pragma once

#include "core/asio.h"

namespace zorvane::app {

// The agent's main task: shared cells, logging, then the long-lived tasks. Returns once
// everything is started; the tasks keep running on the runtime.
awaitable<void> async_main();

// Builds the multi-threaded runtime, runs async_main on it and idles for ever.
[[noreturn]] void start_main_runtime();

void get_version();

}  // namespace zorvane::app
