#pragma once

#include <string>

namespace zorvane {

inline constexpr const char* kDefaultApiBaseUrl = "https://api.zorvane.io";
inline constexpr const char* kDefaultQueueConsumerBaseUrl =
    "wss://queue.zorvane.io/ws/v2/consumer/persistent/zorvane/agents";
inline constexpr const char* kDefaultQueueProducerBaseUrl =
    "wss://queue.zorvane.io/ws/v2/producer/persistent/zorvane/agents";
inline constexpr const char* kDefaultProgramsDir = "/opt/zorvane/programs";
inline constexpr const char* kDefaultWireguardDir = "/etc/wireguard";
// Relative to the working folder.
inline constexpr const char* kDefaultConfigPath = "config/default.yml";

// The built-in settings, each movable by an environment variable (for tests and staging).
// A trailing "/" is dropped so that paths join with exactly one slash.
struct Settings {
  std::string api_base_url = kDefaultApiBaseUrl;                       // ZORVANE_API_URL
  std::string queue_consumer_base_url = kDefaultQueueConsumerBaseUrl;  // ZORVANE_QUEUE_CONSUMER_URL
  std::string queue_producer_base_url = kDefaultQueueProducerBaseUrl;  // ZORVANE_QUEUE_PRODUCER_URL
  std::string programs_dir = kDefaultProgramsDir;                      // ZORVANE_PROGRAMS_DIR
  std::string wireguard_dir = kDefaultWireguardDir;                    // ZORVANE_WIREGUARD_DIR
  std::string config_path = kDefaultConfigPath;                        // no variable
  // The container engine's address and a fixed API version, as its own clients read them;
  // empty: the standard socket, and the version the engine accepts.
  std::string docker_host{};         // DOCKER_HOST
  std::string docker_api_version{};  // DOCKER_API_VERSION

  static Settings from_environment();
  // The same values with any trailing "/" dropped.
  Settings normalized() const;
};

}  // namespace zorvane
