#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/asio.h"
#include "core/context.h"

namespace zorvane::programs {

// What the program requests ask of log shipping; the application binds them to its log
// shipper. Unset ones are skipped.
struct LogShippingLinks {
  // The programs' containers changed: the followers start over.
  std::function<void()> restart;
  // The program's container was started at `at`: its log is read from there.
  std::function<awaitable<void>(std::string program_id, std::chrono::system_clock::time_point at)>
      program_started;
};

// The cloud's start, stop and remove requests for one program (its id names its
// container). Each goes through the context's engine client and returns once the
// container operation has finished.
awaitable<void> handle_start_program_message(AgentContextPtr context, std::string program_id,
                                             LogShippingLinks logs);
awaitable<void> handle_stop_program_message(AgentContextPtr context, std::string program_id,
                                            LogShippingLinks logs);
// The program's folder and log position stay on the device.
awaitable<void> handle_remove_program_message(AgentContextPtr context, std::string program_id,
                                              LogShippingLinks logs);

}  // namespace zorvane::programs
