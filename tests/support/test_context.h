#pragma once

#include <cstdlib>
#include <string>
#include <utility>

#include "app/context.h"

namespace zorvane::test {

// The engine this test process was pointed at: ctest runs the real-engine suites a second
// time with DOCKER_HOST naming Podman's socket. Read here, by the fixtures, and handed to
// the code under test through its context.
inline std::string engine_host() {
  const char* value = std::getenv("DOCKER_HOST");
  return value != nullptr ? value : "";
}
inline std::string engine_socket() {
  return docker::engine_socket_path(engine_host());
}

// A context as the agent builds one, from `values` (by default the built-in settings); without
// a docker_host of its own it takes the test process's engine.
inline AgentContextPtr make_context(const Settings& values = {}) {
  Settings settings = values.normalized();
  if (settings.docker_host.empty()) settings.docker_host = engine_host();
  return app::make_agent_context(std::move(settings));
}

}  // namespace zorvane::test
