#pragma once

#include <string>

namespace zorvane::settings {

// Built-in settings. Each can be moved by an environment variable (for tests and staging);
// a trailing "/" is dropped so that paths join with exactly one slash.
std::string api_base_url();             // ZORVANE_API_URL
std::string queue_consumer_base_url();  // ZORVANE_QUEUE_CONSUMER_URL
std::string queue_producer_base_url();  // ZORVANE_QUEUE_PRODUCER_URL
std::string programs_dir();             // ZORVANE_PROGRAMS_DIR
std::string wireguard_dir();            // ZORVANE_WIREGUARD_DIR

inline constexpr const char* kDefaultApiBaseUrl = "https://api.zorvane.io";
inline constexpr const char* kDefaultQueueConsumerBaseUrl =
    "wss://queue.zorvane.io/ws/v2/consumer/persistent/zorvane/agents";
inline constexpr const char* kDefaultQueueProducerBaseUrl =
    "wss://queue.zorvane.io/ws/v2/producer/persistent/zorvane/agents";
inline constexpr const char* kDefaultProgramsDir = "/opt/zorvane/programs";
inline constexpr const char* kDefaultWireguardDir = "/etc/wireguard";

}  // namespace zorvane::settings
