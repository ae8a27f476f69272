#pragma once

#include <boost/json/fwd.hpp>
#include <optional>
#include <string>
#include <vector>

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

class AgentApi {
 public:
  // Reads the configuration (faults are fatal).
  static AgentApi create();
  explicit AgentApi(AgentConfig config) : config_(std::move(config)) {}

  // Describes the device and asks the cloud for the queue credentials. Failures come back
  // as nothing; the OS, machine-id and configuration checks are fatal.
  awaitable<std::optional<AuthorizeResponse>> authorize();

  // The programs the cloud holds for this device.
  awaitable<std::optional<std::vector<DeviceProgram>>> get_device_programs();

  // Gathers the eight members of the authorization body (runs `uname`, reads files).
  awaitable<AuthorizeRequest> build_authorize_request();

 private:
  AgentConfig config_;
};

}  // namespace zorvane::cloud
