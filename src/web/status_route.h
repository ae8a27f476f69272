#pragma once

#include <string>
#include <string_view>

#include "core/agent_status.h"
#include "core/asio.h"
#include "core/context.h"
#include "core/shared_cells.h"
#include "docker/docker_manager.h"

namespace zorvane::web {

// The operator's view of the running agent, read-only, served only to loopback peers.
inline constexpr std::string_view kStatusPath = "/status";
inline constexpr const char* kWireguardInterface = "zorvane0";

// The interface's state from `ip --json link show zorvane0` output: its "operstate"
// ("UP", "DOWN", "UNKNOWN" for a WireGuard link that is up), or "absent" when the tool
// printed nothing usable.
std::string wireguard_state_of(std::string_view ip_link_json);

// The status document: mode and since when, the last authorization, the program
// containers (those carrying the program labels) with their state and whether their logs
// are being shipped, the WireGuard interface and the tunnel. Times are RFC 3339 UTC, null
// when unknown; `engineError` is set instead of the list when the engine did not answer.
std::string status_json(
    const PublishedMode& mode, const AgentStatusSnapshot& noted,
    const docker::EngineResult<std::vector<docker::ContainerSummary>>& containers,
    const std::string& wireguard_state);

// Gathers the above: the published mode, the engine and `ip`.
awaitable<std::string> get_status_json(const ConnectionModeReader& mode, AgentContextPtr context);

}  // namespace zorvane::web
