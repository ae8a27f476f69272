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

net::Headers rest_headers(const RestRequest& request, const AgentConfig& config) {
  net::Headers headers;
  headers.emplace_back("Accept", "application/json");
  if (request.content_type) headers.emplace_back("Content-Type", "application/json");
  if (request.path.starts_with(kAuthenticatedPrefix)) {
    headers.emplace_back(request.agent_id_header, config.get_agent_id());
    headers.emplace_back("Agent-Secret", config.get_agent_secret());
  }
  return headers;
}

awaitable<net::HttpResult> send_rest_request(const std::string& base_url, const AgentConfig& config,
                                             RestRequest request) {
  net::HttpRequest http;
  http.method = request.method;
  http.url = base_url + request.path;
  http.headers = rest_headers(request, config);
  http.body = std::move(request.body);
  http.timeout = request.timeout;
  http.body_holds_secret = request.body_holds_secret;
  http.body_limit = rest_body_limit(request.path);
  co_return co_await net::http_request(std::move(http));
}

}  // namespace zorvane::cloud
