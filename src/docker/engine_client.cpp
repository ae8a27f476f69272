#include "docker/engine_client.h"

#include <boost/json/value.hpp>
#include <mutex>

#include "core/json_read.h"
#include "core/logging.h"

namespace zorvane::docker {

namespace http = boost::beast::http;

namespace {

// A version learned from the engine is kept for the rest of the process.
std::mutex g_version_mutex;
std::optional<std::string> g_learned_version;  // guarded by g_version_mutex

net::HttpRequest make_request(http::verb method, const std::string& version,
                              const std::string& target, const net::Headers& headers,
                              const std::string& body) {
  net::HttpRequest req;
  req.method = method;
  // The version is part of the path: version 1.43 and target /containers/json give
  // /v1.43/containers/json.
  req.url = "/v" + version + target;
  req.headers = headers;
  req.body = body;
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kEngineRequestTimeout);
  req.max_redirects = 0;
  return req;
}

// Error bodies are small; this bounds what a misbehaving peer can make us hold.
constexpr std::size_t kErrorBodyLimit = 1 << 20;

awaitable<std::string> read_error_body(net::HttpStream& stream) {
  std::string body;
  // The size is checked before each read, so the result can exceed the limit by part of one chunk;
  // a failed read yields what has arrived so far.
  while (body.size() < kErrorBodyLimit) {
    auto part = co_await stream.read_some();
    if (!part || part->empty()) break;
    body += *part;
  }
  co_return body;
}

}  // namespace

std::string EngineClient::api_version() const {
  if (!fixed_version_.empty()) return fixed_version_;
  std::lock_guard l(g_version_mutex);
  return g_learned_version.value_or(std::string(kDefaultApiVersion));
}

std::string EngineError::text() const {
  if (status == 0) return message;
  return fmt::format("Docker responded with status code {}: {}", status, message);
}

std::string engine_message(std::string_view body) {
  // Prefers the JSON `message`; any other body is passed on as text with its trailing line ends
  // cut.
  if (auto value = parse_json(body); value && value->is_object()) {
    if (auto message = string_member(value->get_object(), "message")) return std::move(*message);
  }
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
  return std::string(body);
}

std::optional<EngineIdentity> parse_engine_identity(std::string_view version_body) {
  auto value = parse_json(version_body);
  if (!value || !value->is_object()) return std::nullopt;
  const auto& doc = value->get_object();
  if (const auto* components = array_member(doc, "Components")) {
    for (const auto& c : *components) {
      if (!c.is_object()) continue;
      auto name = string_member(c.get_object(), "Name");
      auto version = string_member(c.get_object(), "Version");
      if (!name || !version) continue;
      if (*name == "Podman Engine") return EngineIdentity{"Podman", std::move(*version)};
      if (*name == "Engine") return EngineIdentity{"Docker", std::move(*version)};
    }
  }
  return std::nullopt;
}

namespace detail {

bool is_version_too_new(unsigned status, std::string_view body, std::string_view version) {
  // Both the status and the exact wording must match; for 1.50 the body must contain "client
  // version 1.50 is too new".
  if (status != 400) return false;
  std::string needle = fmt::format("client version {} is too new", version);
  return body.find(needle) != std::string_view::npos;
}

void forget_learned_api_version() {
  std::lock_guard l(g_version_mutex);
  g_learned_version.reset();
}

}  // namespace detail

awaitable<std::optional<std::string>> EngineClient::fallback_version(const std::string& refused) {
  // A version the user chose is never second-guessed.
  if (!fixed_version_.empty()) co_return std::nullopt;
  net::HttpRequest ping;
  ping.method = http::verb::get;
  ping.url = "/_ping";
  ping.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kEngineRequestTimeout);
  ping.max_redirects = 0;
  std::string path = socket_path_;
  auto op = net::http_request_unix(std::move(path), std::move(ping));
  auto res = co_await std::move(op);
  if (!res || res->status != 200) co_return std::nullopt;
  auto engine_version = res->header("Api-Version");
  if (!engine_version || engine_version->empty() || *engine_version == refused) {
    co_return std::nullopt;
  }
  bool first = false;
  {
    std::lock_guard l(g_version_mutex);
    if (!g_learned_version) {
      g_learned_version = *engine_version;
      first = true;
    }
  }
  if (first) {
    log::warn(kDeployTarget,
              "The container engine does not support API version {}; using its version {} "
              "from now on.",
              refused, *engine_version);
  }
  co_return *engine_version;
}

awaitable<net::HttpResult> EngineClient::request(http::verb method, std::string target,
                                                 net::Headers headers, std::string body) {
  std::string version = api_version();
  // The arguments are copied into the request, since a retry must build the same one again after
  // this one is moved away.
  auto req = make_request(method, version, target, headers, body);
  std::string path = socket_path_;
  auto op = net::http_request_unix(std::move(path), std::move(req));
  auto res = co_await std::move(op);
  // Without a fallback version the engine's 400 reply goes back to the caller; the retry's result
  // is returned whatever it is.
  if (res && detail::is_version_too_new(res->status, res->body, version)) {
    auto learned = co_await fallback_version(version);
    if (learned) {
      auto retry = make_request(method, *learned, target, headers, body);
      std::string path2 = socket_path_;
      auto op2 = net::http_request_unix(std::move(path2), std::move(retry));
      res = co_await std::move(op2);
    }
  }
  co_return res;
}

awaitable<boost::system::result<EngineStream, net::HttpError>> EngineClient::stream(
    http::verb method, std::string target, net::Headers headers, std::string body,
    std::optional<std::chrono::milliseconds> idle_limit) {
  std::string version = api_version();
  for (int attempt = 0;; ++attempt) {
    auto req = make_request(method, version, target, headers, body);
    req.idle_timeout = idle_limit;
    std::string path = socket_path_;
    auto op = net::http_stream_unix(std::move(path), std::move(req));
    auto opened = co_await std::move(op);
    if (!opened) co_return opened.error();
    EngineStream out;
    out.status = (*opened)->status();
    if (out.status < 300) {
      out.body = std::move(*opened);
      co_return out;
    }
    // Read before the stream is closed, as both the version check and the caller need the text.
    out.error_body = co_await read_error_body(**opened);
    (*opened)->close();
    if (attempt == 0 && detail::is_version_too_new(out.status, out.error_body, version)) {
      auto learned = co_await fallback_version(version);
      if (learned) {
        // Only `attempt` 0 gets here, so the loop runs at most twice.
        version = *learned;
        continue;
      }
    }
    co_return out;
  }
}

}  // namespace zorvane::docker
