#include "core/settings.h"

#include <cstdlib>

namespace zorvane {

namespace {

void drop_trailing_slashes(std::string& value) {
  while (value.size() > 1 && value.back() == '/') value.pop_back();
}

void from_env(std::string& field, const char* name) {
  const char* value = std::getenv(name);
  if (value != nullptr && *value != '\0') field = value;
}

}  // namespace

Settings Settings::from_environment() {
  Settings out;
  from_env(out.api_base_url, "ZORVANE_API_URL");
  from_env(out.queue_consumer_base_url, "ZORVANE_QUEUE_CONSUMER_URL");
  from_env(out.queue_producer_base_url, "ZORVANE_QUEUE_PRODUCER_URL");
  from_env(out.programs_dir, "ZORVANE_PROGRAMS_DIR");
  from_env(out.wireguard_dir, "ZORVANE_WIREGUARD_DIR");
  from_env(out.docker_host, "DOCKER_HOST");
  from_env(out.docker_api_version, "DOCKER_API_VERSION");
  return out.normalized();
}

Settings Settings::normalized() const {
  Settings out = *this;
  for (auto* field : {&out.api_base_url, &out.queue_consumer_base_url, &out.queue_producer_base_url,
                      &out.programs_dir, &out.wireguard_dir}) {
    drop_trailing_slashes(*field);
  }
  return out;
}

}  // namespace zorvane
