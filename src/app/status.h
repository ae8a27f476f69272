#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"

namespace zorvane::app {

// `zorvane-agent status`: what the running agent says of itself on its local port.

// The status document as lines for a person; none when it is not one.
std::optional<std::string> format_status_text(std::string_view status_json);

// The command: prints and returns the exit status (0 when the agent answered, else 1).
// `config` as for check's --config.
int status_main(bool json, const std::optional<std::string>& config, const AgentContext& context);

}  // namespace zorvane::app
