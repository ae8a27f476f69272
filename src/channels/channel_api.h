#pragma once

#include <boost/system/result.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.h"
#include "core/config.h"

namespace zorvane::channels {

inline constexpr std::string_view kChannelGrantsPath = "/agent/authenticated/web-socket-channels";
inline constexpr std::chrono::seconds kChannelGrantsLimit{30};

struct ChannelType {
  std::string type;        // "type"
  std::string program_id;  // "programId"
  bool operator==(const ChannelType&) const = default;
};

// One channel the cloud wants the agent to hold.
struct ChannelGrant {
  std::string url;           // "url", ws:// or wss://
  std::string channel_name;  // "channelName"
  ChannelType channel_type;  // "channelType"
  bool operator==(const ChannelGrant&) const = default;
};

// A reply body: a JSON array of grants, all five members required, unknown members
// ignored, a member named twice an error. The error is a readable text.
boost::system::result<std::vector<ChannelGrant>, std::string> parse_channel_grants(
    std::string_view body);

// What the channel manager asks for the current grants.
class ChannelApiProvider {
 public:
  virtual ~ChannelApiProvider() = default;
  // The grants, or nothing after the failure has been logged.
  virtual awaitable<std::optional<std::vector<ChannelGrant>>> get_channel_grants() = 0;
};

// The agent's provider: GET /agent/authenticated/web-socket-channels.
class ChannelApiClient final : public ChannelApiProvider {
 public:
  // Reads the agent id and secret (a missing one is fatal); the configuration is not kept.
  ChannelApiClient(const AgentConfig& config, std::string api_base_url);

  awaitable<std::optional<std::vector<ChannelGrant>>> get_channel_grants() override;

 private:
  std::string base_url_;
  std::string agent_id_;
  std::string agent_secret_;
};

}  // namespace zorvane::channels
