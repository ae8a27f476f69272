#include "cloud/agent_api.h"

#include <boost/json.hpp>

#include "cloud/kernel_config.h"
#include "cloud/rest.h"
#include "cloud/system_info.h"
#include "core/blocking.h"
#include "core/error_code.h"
#include "core/json_read.h"
#include "core/log_targets.h"
#include "core/logging.h"
#include "core/version.h"

namespace zorvane::cloud {

namespace json = boost::json;
using boost::beast::http::verb;

namespace {
constexpr const char* kArchitecture = "arm64";
}

std::optional<AuthorizeResponse> AuthorizeResponse::from_json(std::string_view text) {
  auto v = parse_json(text);
  if (!v || !v->is_object()) return std::nullopt;
  const auto& o = v->get_object();
  auto* cc = object_member(o, "commandAndControlChannel");
  auto* tunnel = object_member(o, "vistrelTunnel");
  if (cc == nullptr || tunnel == nullptr) return std::nullopt;
  auto channel = string_member(*cc, "channel");
  auto token = string_member(*cc, "token");
  auto consumer = string_member(*tunnel, "consumerToken");
  auto producer = string_member(*tunnel, "producerToken");
  if (!channel || !token || !consumer || !producer) return std::nullopt;
  // The initialisers are positional: channel before token, then consumer before producer. The four
  // values are strings, so a swapped pair would still compile and hand out the wrong credential.
  return AuthorizeResponse{{std::move(*channel), std::move(*token)},
                           {std::move(*consumer), std::move(*producer)}};
}

// One malformed entry rejects the whole list, so a caller never acts on a partial set of programs.
// {"programs":[]} gives an empty vector, which is a success and differs from nullopt.
std::optional<std::vector<DeviceProgram>> parse_device_programs(std::string_view text) {
  auto v = parse_json(text);
  if (!v || !v->is_object()) return std::nullopt;
  auto* programs = v->get_object().if_contains("programs");
  if (programs == nullptr || !programs->is_array()) return std::nullopt;
  std::vector<DeviceProgram> out;
  for (const auto& item : programs->get_array()) {
    if (!item.is_object()) return std::nullopt;
    const auto& o = item.get_object();
    auto id = string_member(o, "id");
    auto name = string_member(o, "name");
    auto hard_realtime = bool_member(o, "hardRealtime");
    if (!id || !name || !hard_realtime) return std::nullopt;
    out.push_back({std::move(*id), std::move(*name), *hard_realtime});
  }
  return out;
}

// Gives nothing when the body is not a JSON object or has no usable message. Both callers use the
// text only for logging, so that case merely leaves the 401 without a log line.
std::optional<std::string> parse_authorize_error(std::string_view text) {
  auto v = parse_json(text);
  if (!v || !v->is_object()) return std::nullopt;
  return string_member(v->get_object(), "message");
}

// The eight members are written even when a value could not be gathered: after a failed uname,
// "deviceInfo" and "kernelConfig" go out as empty strings instead of being left out.
std::string AuthorizeRequest::to_json() const {
  // Boost.JSON keeps insertion order: insert in lexicographic order of the names.
  json::object o;
  o["agentId"] = agent_id;
  o["agentSecret"] = agent_secret;
  o["agentVersion"] = agent_version;
  o["architecture"] = architecture;
  o["deviceInfo"] = device_info;
  o["kernelConfig"] = kernel_config;
  o["machineId"] = machine_id;
  o["operatingSystem"] = operating_system;
  return json::serialize(o);
}

awaitable<net::HttpResult> AgentApi::send(RestRequest request) const {
  auto op = send_rest_request(base_url_, config(), std::move(request));
  co_return co_await std::move(op);
}

awaitable<AuthorizeRequest> AgentApi::build_authorize_request() const {
  auto op = build_authorize_request(config());
  co_return co_await std::move(op);
}

awaitable<AuthorizeRequest> AgentApi::build_authorize_request(AgentConfig config) const {
  AuthorizeRequest request;
  request.operating_system = get_operating_system_name();
  request.architecture = kArchitecture;
  // A one-line file, read here like the configuration: a hand-off to the blocking pool
  // would cost more than the read, on every authorization.
  request.machine_id = get_machine_id();

  auto uname = co_await get_uname_info();
  if (!uname) {
    log::debug(kApiTarget, "Error fetching uname info: {}", uname.error());
  } else {
    request.device_info = uname->first;
    std::string release(trim(uname->second));
    const bool send = config.get_send_kernel_config();
    auto read_config = [release, send] { return kernel_config_to_send(send, release); };
    // The file is read on the blocking pool; without one (or with sending off) a stat gives
    // the answer, and the hand-off would cost two wake-ups every authorization.
    boost::system::result<std::string, std::string> kernel_config;
    if (kernel_config_needs_read(send, release)) {
      kernel_config = co_await run_blocking(std::move(read_config));
    } else {
      kernel_config = read_config();
    }
    if (kernel_config) {
      request.kernel_config = std::move(*kernel_config);
    } else {
      log::debug(kApiTarget, "{}", kernel_config.error());
    }
  }
  request.agent_id = config.get_agent_id();
  request.agent_secret = config.get_agent_secret();
  request.agent_version = kAgentVersion;
  co_return request;
}

awaitable<std::optional<AuthorizeResponse>> AgentApi::authorize() const {
  // One read for the body and the call, as one authorization.
  const auto config = this->config();
  auto build = build_authorize_request(config);
  auto body = co_await std::move(build);
  RestRequest request;
  request.method = verb::post;
  request.path = "/agent/authenticate";
  request.body = body.to_json();
  request.body_holds_secret = true;
  request.timeout = kCloudCallLimit;
  auto op = send_rest_request(base_url_, config, std::move(request));
  auto response = co_await std::move(op);
  if (!response) co_return std::nullopt;

  if (response->status == 200) {
    auto decoded = AuthorizeResponse::from_json(response->body);
    if (!decoded) {
      log::debug(kApiTarget, "Error: the authorization response could not be decoded.");
    }
    co_return decoded;
  }
  if (response->status == 401) {
    if (auto message = parse_authorize_error(response->body)) {
      log::debug(kApiTarget, "Error: {}", *message);
    }
    co_return std::nullopt;
  }
  log::debug(kApiTarget, "Error: {:03}, {}. Dest: {}", response->status,
             code_and_message(ErrorCode::UnknownAuthError), base_url_);
  co_return std::nullopt;
}

awaitable<std::optional<std::vector<DeviceProgram>>> AgentApi::get_device_programs() const {
  RestRequest request;
  request.method = verb::get;
  request.path = "/agent/authenticated/programs";
  auto op = send(std::move(request));
  auto response = co_await std::move(op);
  if (!response) {
    log::error(kApiTarget, "Error: {}", code_and_message(ErrorCode::UnknownAuthError));
    co_return std::nullopt;
  }
  if (response->status == 200) {
    auto programs = parse_device_programs(response->body);
    if (!programs) log::error(kApiTarget, "Error: the programs response could not be decoded.");
    co_return programs;
  }
  if (response->status == 401) {
    if (auto message = parse_authorize_error(response->body)) {
      log::error(kApiTarget, "Error: {}", *message);
    }
    co_return std::nullopt;
  }
  log::error(kApiTarget, "Error: {}", code_and_message(ErrorCode::UnknownAuthError));
  co_return std::nullopt;
}

}  // namespace zorvane::cloud
