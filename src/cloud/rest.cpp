#include "cloud/rest.h"

namespace zorvane::cloud {

namespace {
constexpr std::string_view kAuthenticatedPrefix = "/agent/authenticated/";

constexpr std::uint64_t kKiB = 1024;
struct BodyLimit {
  std::string_view path;
  std::uint64_t bytes;
};
constexpr BodyLimit kBodyLimits[] = {
    // Two queue tokens and the WireGuard and channel members: a few KiB.
    {"/agent/authenticate", 256 * kKiB},
    // Every program of the device with its manifest (image, ports, environment, volumes).
    {"/agent/authenticated/programs", 8 * 1024 * kKiB},
    // A WireGuard configuration: the interface and a peer per relay.
    {"/agent/authenticated/cloud-link/config", 1024 * kKiB},
    // A grant per channel (a URL, a name and a program id, a few hundred bytes): room for
    // several hundred programs.
    {"/agent/authenticated/web-socket-channels", 256 * kKiB},
};
// The reports (state, build logs and statuses, local state, relay changes), whose answers
// are not read.
constexpr std::uint64_t kOtherBodyLimit = 64 * kKiB;
}  // namespace

std::uint64_t rest_body_limit(std::string_view path) {
  for (const auto& limit : kBodyLimits)
    if (limit.path == path) return limit.bytes;
  return kOtherBodyLimit;
}

net::Headers rest_headers(const RestRequest& request, const RestCaller& caller) {
  net::Headers headers;
  headers.emplace_back("Accept", "application/json");
  if (request.content_type) headers.emplace_back("Content-Type", "application/json");
  if (request.path.starts_with(kAuthenticatedPrefix)) {
    headers.emplace_back(request.agent_id_header, caller.agent_id);
    headers.emplace_back("Agent-Secret", caller.agent_secret);
  }
  return headers;
}

namespace {
// The credentials are read only for a call that sends them: a missing one ends the agent.
RestCaller caller_of(const std::string& base_url, const RestRequest& request,
                     const AgentConfig& config) {
  RestCaller caller{base_url, {}, {}};
  if (request.path.starts_with(kAuthenticatedPrefix)) {
    caller.agent_id = config.get_agent_id();
    caller.agent_secret = config.get_agent_secret();
  }
  return caller;
}
}  // namespace

net::Headers rest_headers(const RestRequest& request, const AgentConfig& config) {
  return rest_headers(request, caller_of({}, request, config));
}

awaitable<net::HttpResult> send_rest_request(RestCaller caller, RestRequest request) {
  net::HttpRequest http;
  http.method = request.method;
  http.url = caller.base_url + request.path;
  http.headers = rest_headers(request, caller);
  http.body = std::move(request.body);
  http.timeout = request.timeout;
  http.body_holds_secret = request.body_holds_secret;
  http.body_limit = rest_body_limit(request.path);
  co_return co_await net::http_request(std::move(http));
}

awaitable<net::HttpResult> send_rest_request(std::string base_url, AgentConfig config,
                                             RestRequest request) {
  auto caller = caller_of(base_url, request, config);
  auto op = send_rest_request(std::move(caller), std::move(request));
  co_return co_await std::move(op);
}

}  // namespace zorvane::cloud
