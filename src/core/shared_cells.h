#pragma once

#include <memory>

#include "core/async_mutex.h"

namespace zorvane {

enum class ConnectionMode { Online, Autonomous };

// Written only by the online-state check; everyone else reads it.
using ConnectionModeCell = std::shared_ptr<Locked<ConnectionMode>>;

}  // namespace zorvane
