#pragma once

#include <memory>
#include <utility>

#include "cloud/agent_api.h"
#include "core/context.h"
#include "docker/engine_client.h"

namespace zorvane::app {

// The context that the agent and each of its commands run with, built once from `settings`:
// the configuration file at its `config_path`, the cloud client and the engine client.
// Inline, so that tests of any area build theirs the same way.
inline AgentContextPtr make_agent_context(Settings settings) {
  auto context = std::make_shared<AgentContext>();
  context->config = std::make_shared<const ConfigSource>(settings.config_path);
  context->cloud = std::make_shared<cloud::AgentApi>(context->config, settings.api_base_url);
  context->engine =
      std::make_shared<docker::EngineClient>(docker::EngineClient::from_settings(settings));
  context->settings = std::move(settings);
  return context;
}

}  // namespace zorvane::app
