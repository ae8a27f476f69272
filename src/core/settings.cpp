/*
 * Resolves each setting from its environment variable on every call, with a built-in default
 * behind it. All getters go through from_env, so the same fallback and slash trimming apply to
 * each.
 */
#include "core/settings.h"

#include <cstdlib>

namespace zorvane::settings {

namespace {

std::string from_env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset. The trimming below turns "/srv/x//" into "/srv/x" but
  // leaves a lone "/" intact.
  std::string out = (value != nullptr && *value != '\0') ? value : fallback;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

std::string api_base_url() {
  return from_env("ZORVANE_API_URL", kDefaultApiBaseUrl);
}
std::string queue_consumer_base_url() {
  return from_env("ZORVANE_QUEUE_CONSUMER_URL", kDefaultQueueConsumerBaseUrl);
}
std::string queue_producer_base_url() {
  return from_env("ZORVANE_QUEUE_PRODUCER_URL", kDefaultQueueProducerBaseUrl);
}
std::string programs_dir() {
  return from_env("ZORVANE_PROGRAMS_DIR", kDefaultProgramsDir);
}
std::string wireguard_dir() {
  return from_env("ZORVANE_WIREGUARD_DIR", kDefaultWireguardDir);
}

}  // namespace zorvane::settings
