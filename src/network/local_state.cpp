#include "network/local_state.h"

#include <boost/json.hpp>

#include "cloud/rest.h"
#include "cloud/system_info.h"
#include "core/error_code.h"
#include "core/logging.h"
#include "core/process.h"
#include "core/utf8.h"
#include "queue/envelope.h"

namespace zorvane::network {

namespace json = boost::json;

std::string LocalState::to_json() const {
  json::array routes;
  routes.reserve(local_route_table.size());
  for (const auto& r : local_route_table) {
    json::object o;
    o["destination"] = r.destination;
    if (r.gateway) {
      o["gateway"] = *r.gateway;
    } else {
      // Stores a JSON null, so the key is present in every entry, with or without a gateway.
      o["gateway"] = nullptr;
    }
    o["device"] = r.device;
    routes.push_back(std::move(o));
  }
  json::object state;
  state["localRouteTable"] = std::move(routes);
  return json::serialize(state);
}

boost::system::result<LocalState, std::string> parse_ip_routes(std::string_view output) {
  // Checked ahead of the parser so that bad bytes get a message of their own.
  if (auto bad = queue::utf8_error(output)) return "output is not UTF-8: " + *bad;
  error_code ec;
  auto value = json::parse(output, ec);
  if (ec) return "output is not JSON: " + ec.message();
  auto* array = value.if_array();
  if (array == nullptr) return std::string("output is not a JSON array");
  LocalState state;
  // All or nothing: the first route that does not fit discards those already converted. The index
  // in the message counts from 0, so a bad second route is "route 1".
  for (std::size_t i = 0; i < array->size(); ++i) {
    auto* route = (*array)[i].if_object();
    if (route == nullptr) return fmt::format("route {} is not an object", i);
    auto* dst = route->if_contains("dst");
    auto* dev = route->if_contains("dev");
    auto* gateway = route->if_contains("gateway");
    if (dst == nullptr || !dst->is_string()) return fmt::format("route {} has no \"dst\"", i);
    if (dev == nullptr || !dev->is_string()) return fmt::format("route {} has no \"dev\"", i);
    LocalStateRouteEntry entry{std::string(dst->get_string()), std::nullopt,
                               std::string(dev->get_string())};
    // A missing key and an explicit null both leave the gateway empty:
    // {"dst":"default","dev":"eth0"} is accepted and later reported with "gateway":null. Any other
    // non-string value is an error.
    if (gateway != nullptr && !gateway->is_null()) {
      if (!gateway->is_string()) return fmt::format("route {} has a bad \"gateway\"", i);
      entry.gateway = std::string(gateway->get_string());
    }
    state.local_route_table.push_back(std::move(entry));
  }
  return state;
}

awaitable<boost::system::result<LocalState, std::string>> get_local_state() {
  std::vector<std::string> argv{"ip", "--json", "route", "list"};
  auto run = async_run_process(std::move(argv));
  auto result = co_await std::move(run);
  if (!result) co_return "could not run ip: " + result.error().message();
  // The process ran but reported failure: its output is not parsed, and its error text goes into
  // the message instead.
  if (result->exit_code != 0) {
    co_return fmt::format("ip exited with status {}: {}", result->exit_code,
                          cloud::trim(utf8_lossy(result->err)));
  }
  co_return parse_ip_routes(result->out);
}

awaitable<bool> api_req_push_local_state_to_cloud(const cloud::AgentApi& api, AgentConfig config) {
  auto read = get_local_state();
  auto state = co_await std::move(read);
  if (!state) {
    log::error(kWireguardTarget, "Could not read the local routing table: {}", state.error());
    co_return false;
  }
  cloud::RestRequest request;
  request.method = boost::beast::http::verb::post;
  request.path = "/agent/authenticated/local-state";
  request.body = state->to_json();
  auto send = cloud::send_rest_request(api.base_url(), config, std::move(request));
  auto reply = co_await std::move(send);
  if (!reply) {
    if (auto status = reply.error().status) {
      // The head arrived and the body was lost: a refusal's body is its text, so the
      // run cannot report it and ends.
      if (*status == 200) {
        log::info(kWireguardTarget, "Informed cloud of local system state.");
        co_return true;
      }
      log::error(kWireguardTarget, "{} - {} Status code of {}; its body could not be read: {}",
                 code(ErrorCode::LocalStateNotifyFailed),
                 message(ErrorCode::LocalStateNotifyFailed), *status, reply.error().message);
      co_return false;
    }
    log::error(kWireguardTarget, "{} - {}. Error: {}", code(ErrorCode::LocalStateNotifyFailed),
               message(ErrorCode::LocalStateNotifyFailed), reply.error().message);
    co_return true;
  }
  if (reply->status == 200) {
    log::info(kWireguardTarget, "Informed cloud of local system state.");
  } else {
    log::error(kWireguardTarget, "{} - {} Status code of {}.",
               code(ErrorCode::LocalStateNotifyFailed), message(ErrorCode::LocalStateNotifyFailed),
               utf8_lossy(reply->body));
  }
  co_return true;
}

}  // namespace zorvane::network
