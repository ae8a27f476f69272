#pragma once

#include <string>

#include "core/asio.h"
#include "core/shared_cells.h"

namespace zorvane::programs {

// The cloud's start, stop and remove requests for one program (its id names its
// container). Each opens its own engine connection and returns once the container
// operation has finished.
awaitable<void> handle_start_program_message(std::string program_id,
                                             ProgramLogsCurrentCell program_logs_current);
awaitable<void> handle_stop_program_message(std::string program_id,
                                            ProgramLogsCurrentCell program_logs_current);
// The program's folder and log position stay on the device.
awaitable<void> handle_remove_program_message(std::string program_id,
                                              ProgramLogsCurrentCell program_logs_current);

}  // namespace zorvane::programs
