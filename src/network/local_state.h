#pragma once

#include <boost/system/result.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/agent_api.h"
#include "core/asio.h"
#include "core/config.h"
#include "core/log_targets.h"

namespace zorvane::network {

// One route as reported to the cloud.
struct LocalStateRouteEntry {
  std::string destination;
  std::optional<std::string> gateway;
  std::string device;

  bool operator==(const LocalStateRouteEntry&) const = default;
};

struct LocalState {
  std::vector<LocalStateRouteEntry> local_route_table;

  // {"localRouteTable":[{"destination":..,"gateway":..|null,"device":..},...]}
  std::string to_json() const;
};

// Converts the output of `ip --json route list`: an array of objects with string "dst"
// and "dev" and an optional string "gateway". The error says what did not fit.
boost::system::result<LocalState, std::string> parse_ip_routes(std::string_view output);

// Runs `ip --json route list` off the event loop and converts its output.
awaitable<boost::system::result<LocalState, std::string>> get_local_state();

// Reports the routing table to the cloud; the outcome is only logged. False when the
// calling run must end: the table could not be read, or a refusal's body was lost.
awaitable<bool> api_req_push_local_state_to_cloud(const cloud::AgentApi& api, AgentConfig config);

}  // namespace zorvane::network
