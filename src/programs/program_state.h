#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cloud/agent_api.h"
#include "core/asio.h"
#include "core/context.h"
#include "docker/docker_manager.h"

namespace zorvane::programs {

// One program's state as the cloud sees it.
struct ProgramOverview {
  std::string id;
  std::string name;
  std::string state;                       // the container's state, or "not-deployed"
  std::optional<std::int64_t> created_at;  // null when not deployed or unknown

  bool operator==(const ProgramOverview&) const = default;
};

// One entry per program the cloud lists, in the cloud's order; local containers the cloud
// does not list are left out.
std::vector<ProgramOverview> build_program_overviews(
    const std::vector<cloud::DeviceProgram>& programs, const docker::ContainerMap& containers);

// {"programs":[{"id":..,"name":..,"state":..,"createdAt":..},...]}
std::string program_overview_response_json(const std::vector<ProgramOverview>& programs);

// Compares the cloud's programs with the local containers and reports the result.
awaitable<void> send_local_program_state_to_cloud(AgentContextPtr context);
awaitable<void> push_local_programs_state_to_cloud(const cloud::AgentApi& api,
                                                   std::vector<ProgramOverview> programs);
// The handler of "request:program-overview".
awaitable<void> handle_request_program_overview_message(AgentContextPtr context);

}  // namespace zorvane::programs
