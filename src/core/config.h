#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <optional>
#include <string>

namespace zorvane {

inline constexpr const char* kConfigPath = "config/default.yml";
inline constexpr std::uint16_t kDefaultHttpPort = 8523;

// The agent's configuration file, relative to the working folder. Built afresh by each
// user so that changes on disk are seen without a restart; every fault is fatal.
class AgentConfig {
 public:
  // Reads and parses the file; a missing, unreadable or malformed file is fatal (E10007).
  static AgentConfig create();

  std::string get_agent_id() const;
  std::string get_agent_secret() const;
  std::uint16_t get_http_port() const;
  std::optional<std::string> get_device_name() const;
  // Rewrites the file with device_name set; this object keeps its old content.
  void set_device_name(const std::string& name) const;

 private:
  explicit AgentConfig(YAML::Node root) : root_(std::move(root)) {}
  std::optional<std::string> text_of(const char* key) const;

  YAML::Node root_;
};

}  // namespace zorvane
