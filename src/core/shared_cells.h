#pragma once

#include <memory>

#include "core/async_mutex.h"

namespace zorvane {

enum class ConnectionMode { Online, Autonomous };

// Written only by the online-state check; everyone else reads it.
using ConnectionModeCell = std::shared_ptr<Locked<ConnectionMode>>;
// False asks the command-and-control link to restart the program-logs task.
using ProgramLogsCurrentCell = std::shared_ptr<Locked<bool>>;

}  // namespace zorvane
