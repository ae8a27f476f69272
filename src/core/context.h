#pragma once

#include <memory>

#include "core/config.h"
#include "core/settings.h"

namespace zorvane {

namespace cloud {
class AgentApi;
}
namespace docker {
class EngineClient;
}

// What the agent's areas share, made once by whoever starts the agent (a test makes its
// own) and handed down: the settings, the configuration file and the two clients. Each
// area uses only the members it links against.
struct AgentContext {
  Settings settings;
  std::shared_ptr<const ConfigSource> config;
  std::shared_ptr<cloud::AgentApi> cloud;
  std::shared_ptr<docker::EngineClient> engine;
};

using AgentContextPtr = std::shared_ptr<const AgentContext>;

}  // namespace zorvane
