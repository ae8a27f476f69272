#include "web/status_route.h"

#include <boost/json.hpp>

#include "core/json_read.h"
#include "core/process.h"
#include "core/time.h"

namespace zorvane::web {

namespace json = boost::json;

namespace {

json::value time_or_null(const std::optional<std::chrono::system_clock::time_point>& at) {
  if (!at) return nullptr;
  return json::value(rfc3339_utc_seconds(*at));
}

// A container without names is known by its id. Leading slashes are dropped, so "/web" becomes
// "web".
std::string first_name(const docker::ContainerSummary& c) {
  if (c.names.empty()) return c.id;
  std::string name = c.names.front();
  while (name.starts_with('/')) name.erase(0, 1);
  return name;
}

}  // namespace

std::string wireguard_state_of(std::string_view ip_link_json) {
  auto v = parse_json(ip_link_json);
  // Only the first array element is looked at. An empty array gives "absent", while [{}] names a
  // link without a state and gives "UNKNOWN".
  if (!v || !v->is_array() || v->get_array().empty() || !v->get_array()[0].is_object()) {
    return "absent";
  }
  auto state = string_member(v->get_array()[0].get_object(), "operstate");
  return state ? *state : "UNKNOWN";
}

std::string status_json(
    const PublishedMode& mode, const AgentStatusSnapshot& noted,
    const docker::EngineResult<std::vector<docker::ContainerSummary>>& containers,
    const std::string& wireguard_state) {
  json::object doc;
  doc["mode"] = mode.mode == ConnectionMode::Online ? "online" : "autonomous";
  doc["modeSince"] = time_or_null(mode.since);
  json::object auth;
  auth["at"] = time_or_null(noted.last_authorization_at);
  auth["ok"] = noted.last_authorization_ok;
  auth["lastOkAt"] = time_or_null(noted.last_authorization_ok_at);
  doc["lastAuthorization"] = std::move(auth);
  if (containers) {
    json::array programs;
    for (const auto& c : *containers) {
      if (!c.labels || !c.labels->contains(docker::kLabelIsVisible)) continue;
      const std::string id = first_name(c);
      json::object p;
      p["id"] = id;
      p["state"] = c.state;
      p["logsShipped"] = noted.programs_with_logs_followed.contains(id);
      programs.push_back(std::move(p));
    }
    doc["programs"] = std::move(programs);
  } else {
    doc["programs"] = json::array();
    doc["engineError"] = containers.error().text();
  }
  json::object wg;
  wg["interface"] = kWireguardInterface;
  wg["state"] = wireguard_state;
  doc["wireguard"] = std::move(wg);
  json::object tunnel;
  tunnel["connected"] = noted.tunnel_connected;
  doc["tunnel"] = std::move(tunnel);
  return json::serialize(doc);
}

awaitable<std::string> get_status_json(const ConnectionModeReader& mode, AgentContextPtr context) {
  const PublishedMode current = mode.get();
  auto docker = docker::DockerManager(context->engine);
  auto listing = docker.list_summaries(true);
  auto containers = co_await std::move(listing);
  std::vector<std::string> argv{"ip", "--json", "link", "show", kWireguardInterface};
  auto run = async_run_process(std::move(argv));
  auto link = co_await std::move(run);
  const std::string wg = link && link->exit_code == 0 ? wireguard_state_of(link->out) : "absent";
  co_return status_json(current, agent_status::snapshot(), containers, wg);
}

}  // namespace zorvane::web
