#pragma once

#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/asio.h"
#include "core/config.h"
#include "net/http_client.h"

namespace zorvane::cloud {

inline constexpr std::chrono::seconds kCloudCallLimit{30};

// One call to the cloud REST API. Paths under /agent/authenticated/ carry the agent's
// credentials as headers; every other path carries none.
struct RestRequest {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  std::string path;  // appended to the base URL as is, e.g. "/agent/authenticated/programs"
  std::string body;  // JSON text; empty for GETs
  std::optional<std::chrono::milliseconds> timeout;
  // The channel-grants call spells it "Agent-ID"; the cloud treats both alike.
  std::string agent_id_header = "Agent-Id";
  // The channel-grants call is the one call without a Content-Type.
  bool content_type = true;
  // The authorization body holds the agent secret: never re-sent to another origin.
  bool body_holds_secret = false;
};

// Largest body of a 2xx reply that a call to `path` takes in: what the call can carry,
// with room to grow (a longer one fails the call, as a transport error does).
std::uint64_t rest_body_limit(std::string_view path);

// Where a call goes and whose credentials it carries: those of the configuration read for
// it, or those a client fixed when it was made.
struct RestCaller {
  std::string base_url;
  std::string agent_id;
  std::string agent_secret;
};

// The headers the agent sends for a call, in order.
net::Headers rest_headers(const RestRequest& request, const RestCaller& caller);
net::Headers rest_headers(const RestRequest& request, const AgentConfig& config);

// Sends a call to the API at `base_url`; credentials (if any) come from `config` (taken by
// value: the call runs when awaited, after a temporary argument is gone). The status
// is for the caller to judge.
awaitable<net::HttpResult> send_rest_request(std::string base_url, AgentConfig config,
                                             RestRequest request);

// Same, to the caller's base URL with its credentials.
awaitable<net::HttpResult> send_rest_request(RestCaller caller, RestRequest request);

}  // namespace zorvane::cloud
