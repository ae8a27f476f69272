#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "core/async_mutex.h"
#include "core/watch.h"

namespace zorvane {

enum class ConnectionMode { Online, Autonomous };

// The mode as the command-and-control link publishes it.
struct PublishedMode {
  ConnectionMode mode = ConnectionMode::Autonomous;
  // When the mode last changed; none before the first online-state check.
  std::optional<std::chrono::system_clock::time_point> since;
};

// Written only by the command-and-control link; anyone reads it at once, without waiting
// for the command in hand.
using ConnectionModeReader = WatchReceiver<PublishedMode>;

}  // namespace zorvane
