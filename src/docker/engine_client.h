#pragma once

#include <boost/beast/http/verb.hpp>
#include <boost/system/result.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/asio.h"
#include "core/log_targets.h"
#include "core/settings.h"
#include "net/http_client.h"

namespace zorvane::docker {

inline constexpr std::string_view kDefaultDockerHost = "unix:///var/run/docker.sock";
inline constexpr std::string_view kDefaultApiVersion = "1.43";
inline constexpr std::chrono::seconds kEngineRequestTimeout{120};

// The engine socket: `docker_host` (DOCKER_HOST) when it names a unix:// socket, else the
// default one.
inline std::string engine_socket_path(std::string_view docker_host) {
  constexpr std::string_view kScheme = "unix://";
  std::string_view value = docker_host.starts_with(kScheme) ? docker_host : kDefaultDockerHost;
  return std::string(value.substr(kScheme.size()));
}

// Why an engine request did not succeed. status 0: the exchange itself failed (socket
// missing, refused, timed out, broken reply); otherwise the engine's HTTP status and the
// "message" of its error body.
struct EngineError {
  unsigned status = 0;
  std::string message;

  std::string text() const;
};

template <typename T>
using EngineResult = boost::system::result<T, EngineError>;

// A response whose body is read as it arrives. For a status of 300 or more the body has
// already been read into `error_body` and `body` is null.
struct EngineStream {
  unsigned status = 0;
  std::unique_ptr<net::HttpStream> body;
  std::string error_body;
};

// The engine's error text from an error body ({"message":"..."}), or the body itself.
std::string engine_message(std::string_view body);

// The engine behind the socket, as its /version document names it.
struct EngineIdentity {
  std::string name;     // "Docker" or "Podman"
  std::string version;  // the engine's own release, not its API version

  bool operator==(const EngineIdentity&) const = default;
};

// From the "Engine" (Docker) or "Podman Engine" entry of its "Components"; none when it
// lists neither.
std::optional<EngineIdentity> parse_engine_identity(std::string_view version_body);

// Requests to the engine's API over its Unix socket, one connection per request, each
// limited to 120 s. Paths are given without the version prefix.
class EngineClient {
 public:
  // `api_version`: a version the user chose (DOCKER_API_VERSION), used as given; empty: the
  // default, or the one learned from the engine after it refused the default.
  explicit EngineClient(std::string socket_path, std::string api_version = {})
      : socket_path_(std::move(socket_path)), fixed_version_(std::move(api_version)) {}
  // The engine the settings name (DOCKER_HOST or the standard socket).
  static EngineClient from_settings(const Settings& settings) {
    return EngineClient(engine_socket_path(settings.docker_host), settings.docker_api_version);
  }

  const std::string& socket_path() const { return socket_path_; }
  // The API version put in front of request paths.
  std::string api_version() const;

  awaitable<net::HttpResult> request(boost::beast::http::verb method, std::string target,
                                     net::Headers headers = {}, std::string body = {});

  // `idle_limit` bounds each wait for body bytes (120 s: a silent engine must not hold the
  // caller for ever); a followed container log passes none, since it may stay quiet as
  // long as its program does.
  awaitable<boost::system::result<EngineStream, net::HttpError>> stream(
      boost::beast::http::verb method, std::string target, net::Headers headers = {},
      std::string body = {},
      std::optional<std::chrono::milliseconds> idle_limit = kEngineRequestTimeout);

 private:
  // When the engine refused `version` as too new: its own version from /_ping.
  awaitable<std::optional<std::string>> fallback_version(const std::string& refused);

  std::string socket_path_;
  std::string fixed_version_;
};

namespace detail {
// Whether a reply is the engine's "client version X is too new" refusal.
bool is_version_too_new(unsigned status, std::string_view body, std::string_view version);
// Forgets the version learned from the engine (tests only).
void forget_learned_api_version();
}  // namespace detail

}  // namespace zorvane::docker
