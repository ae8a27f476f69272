/*
 * Turns a RestRequest into an HTTP request against the API base URL and awaits the result. The
 * overload without a configuration loads one and delegates to the other, which adds the headers
 * and sends.
 */
#include "cloud/rest.h"

#include "core/settings.h"

namespace zorvane::cloud {

namespace {
constexpr std::string_view kAuthenticatedPrefix = "/agent/authenticated/";
}

net::Headers rest_headers(const RestRequest& request, const AgentConfig& config) {
  net::Headers headers;
  headers.emplace_back("Accept", "application/json");
  if (request.content_type) headers.emplace_back("Content-Type", "application/json");
  // The prefix ends in a slash, so "/agent/authenticated/programs" gets the credentials and
  // "/agent/authenticated" alone does not.
  if (request.path.starts_with(kAuthenticatedPrefix)) {
    headers.emplace_back(request.agent_id_header, config.get_agent_id());
    headers.emplace_back("Agent-Secret", config.get_agent_secret());
  }
  return headers;
}

awaitable<net::HttpResult> send_rest_request(const AgentConfig& config, RestRequest request) {
  net::HttpRequest http;
  http.method = request.method;
  http.url = settings::api_base_url() + request.path;
  http.headers = rest_headers(request, config);
  http.body = std::move(request.body);
  http.timeout = request.timeout;
  http.body_holds_secret = request.body_holds_secret;
  // Named first (README: Conventions).
  auto op = net::http_request(std::move(http));
  co_return co_await std::move(op);
}

awaitable<net::HttpResult> send_rest_request(RestRequest request) {
  // The inner call takes the configuration by reference; it stays valid because this frame holds
  // it until that call has finished.
  auto config = AgentConfig::create();
  auto op = send_rest_request(config, std::move(request));
  co_return co_await std::move(op);
}

}  // namespace zorvane::cloud
