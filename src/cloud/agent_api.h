#pragma once

#include <boost/json/fwd.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/rest.h"
#include "core/asio.h"
#include "core/config.h"

namespace zorvane::cloud {

struct CommandAndControlChannelResponse {
  std::string channel;
  std::string token;
};

struct VistrelTunnelResponse {
  std::string consumer_token;
  std::string producer_token;
};

struct AuthorizeResponse {
  CommandAndControlChannelResponse command_and_control_channel;
  VistrelTunnelResponse vistrel_tunnel;

  static std::optional<AuthorizeResponse> from_json(std::string_view text);
};

struct DeviceProgram {
  std::string id;
  std::string name;
  bool hard_realtime = false;

  bool operator==(const DeviceProgram&) const = default;
};

// The `programs` of a programs-query body.
std::optional<std::vector<DeviceProgram>> parse_device_programs(std::string_view text);

// The `message` of a 401 body.
std::optional<std::string> parse_authorize_error(std::string_view text);

// The authorization body: eight members in lexicographic order of their names.
struct AuthorizeRequest {
  std::string agent_id;
  std::string agent_secret;
  std::string agent_version;
  std::string architecture;
  std::string device_info;
  std::string kernel_config;
  std::string machine_id;
  std::string operating_system;

  std::string to_json() const;
};

// The agent's client of the cloud's REST API, made once and shared. Each call reads the
// configuration as it is then (faults are fatal) for its credentials.
class AgentApi {
 public:
  AgentApi(std::shared_ptr<const ConfigSource> config, std::string api_base_url)
      : config_(std::move(config)), base_url_(std::move(api_base_url)) {}

  // Describes the device and asks the cloud for the queue credentials. Failures come back
  // as nothing; the OS, machine-id and configuration checks are fatal.
  awaitable<std::optional<AuthorizeResponse>> authorize() const;

  // The programs the cloud holds for this device.
  awaitable<std::optional<std::vector<DeviceProgram>>> get_device_programs() const;

  // Gathers the eight members of the authorization body (runs `uname`, reads files).
  awaitable<AuthorizeRequest> build_authorize_request() const;

  // One call with the credentials of the configuration now; the status is the caller's to
  // judge.
  awaitable<net::HttpResult> send(RestRequest request) const;

  AgentConfig config() const { return config_->read(); }
  const std::string& base_url() const { return base_url_; }

 private:
  awaitable<AuthorizeRequest> build_authorize_request(AgentConfig config) const;

  std::shared_ptr<const ConfigSource> config_;
  std::string base_url_;
};

}  // namespace zorvane::cloud
