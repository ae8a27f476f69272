#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dev-cloud/certificates.h"
#include "dev-cloud/cloud_api.h"
#include "dev-cloud/log_channels.h"
#include "dev-cloud/queue.h"
#include "dev-cloud/server.h"

namespace zorvane::devcloud {

struct DevCloudOptions {
  // Holds the CA (made on first start) and control.json, which the operator commands read.
  std::filesystem::path state_dir;
  // Where tunnel requests go unless the operator names another service.
  std::string forward_url = "http://127.0.0.1:8523";
  // Lines about what happens (authorizations, commands, build logs); none: quiet.
  std::function<void(const std::string&)> say;
};

// The cloud as one agent sees it, on 127.0.0.1: REST endpoints, the queue, the program log
// channels and bundle hosting, plus a control API on loopback for the operator commands.
// Everything it is told is kept in memory for as long as it runs.
class DevCloud {
 public:
  static constexpr const char* kTenant = "zorvane";
  static constexpr const char* kNamespace = "agents";
  static constexpr const char* kUpstreamTopic = "vistrel-upstream";
  static constexpr const char* kControlTokenHeader = "X-Dev-Cloud-Token";

  explicit DevCloud(DevCloudOptions options);
  ~DevCloud();
  DevCloud(const DevCloud&) = delete;
  DevCloud& operator=(const DevCloud&) = delete;

  std::string api_url() const { return cloud_.base_url(); }
  std::string consumer_url() const { return queue_.consumer_base_url(); }
  std::string producer_url() const { return queue_.producer_base_url(); }
  std::string control_url() const { return control_.base_url(); }
  std::filesystem::path ca_file() const { return options_.state_dir / "ca.pem"; }
  // "export NAME=value" lines that point an agent at this cloud.
  std::string agent_env() const;

 private:
  struct Program {
    std::string id;
    std::string name;
    bool hard_realtime = false;
  };
  struct BuildLine {
    std::string type;
    std::string message;
    std::chrono::system_clock::time_point at;
  };
  struct Build {
    std::string id;
    std::string program_id;
    std::string status = "running";  // running, completed, failed
    std::vector<BuildLine> lines;
  };
  struct Command {
    std::string message_id;
    std::string type;
    std::string program_id;
    std::chrono::system_clock::time_point at;
  };
  struct TunnelCall {
    std::string request_id;
    std::string method;
    std::string url;
  };

  void install_cloud_routes();
  Reply control(const Request& request);
  Reply deploy(const Request& request);
  Reply command(const Request& request);
  Reply command_status(const std::string& message_id) const;
  Reply tunnel(const Request& request);
  Reply tunnel_reply(const std::string& request_id) const;
  Reply logs(const std::string& program_id, std::size_t from) const;
  Reply builds(const std::optional<std::string>& build_id, std::size_t from) const;
  Reply state() const;
  boost::json::array grants() const;
  std::string command_topic() const;  // under mutex_
  void say(const std::string& line) const;

  DevCloudOptions options_;
  CertAndKey ca_;
  CertAndKey server_certificate_;
  std::string control_token_;
  std::string queue_token_;
  std::string tunnel_consumer_token_;
  std::string tunnel_producer_token_;
  std::string wireguard_config_;

  mutable std::mutex mutex_;
  std::optional<std::string> agent_id_;
  std::optional<std::chrono::system_clock::time_point> last_authorization_;
  std::uint64_t authorizations_ = 0;
  std::vector<Program> programs_;
  std::map<std::string, Build> builds_;
  std::vector<std::string> build_order_;
  std::vector<Command> commands_;
  std::vector<TunnelCall> tunnel_calls_;
  std::uint64_t reports_ = 0;
  std::optional<boost::json::value> last_report_;
  std::optional<std::chrono::system_clock::time_point> last_report_at_;
  std::optional<boost::json::value> local_state_;
  std::uint64_t wireguard_fetches_ = 0;
  std::uint64_t relay_notifications_ = 0;
  std::uint64_t next_build_ = 1;
  std::uint64_t next_request_ = 1;

  // Servers last: they go first, so no handler runs on a half-destroyed object.
  CloudApi cloud_;
  Queue queue_;
  LogChannels channels_;
  Server control_;
};

}  // namespace zorvane::devcloud
