#include "core/settings.h"

#include <cstdlib>
#include <memory>
#include <mutex>

namespace zorvane {

namespace {

void drop_trailing_slashes(std::string& value) {
  while (value.size() > 1 && value.back() == '/') value.pop_back();
}

void from_env(std::string& field, const char* name) {
  const char* value = std::getenv(name);
  if (value != nullptr && *value != '\0') field = value;
}

struct Installed {
  std::mutex mutex;
  std::shared_ptr<const Settings> values;
};

Installed& installed() {
  static Installed one;
  return one;
}

std::shared_ptr<const Settings> in_use() {
  auto& one = installed();
  {
    std::lock_guard lock(one.mutex);
    if (one.values) return one.values;
  }
  return std::make_shared<const Settings>(Settings::from_environment());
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

namespace settings {

void install(Settings values) {
  auto shared = std::make_shared<const Settings>(values.normalized());
  auto& one = installed();
  std::lock_guard lock(one.mutex);
  one.values = std::move(shared);
}

void uninstall() {
  auto& one = installed();
  std::lock_guard lock(one.mutex);
  one.values.reset();
}

Settings current() {
  return *in_use();
}

std::optional<Settings> current_installed() {
  auto& one = installed();
  std::lock_guard lock(one.mutex);
  if (!one.values) return std::nullopt;
  return *one.values;
}

std::string api_base_url() {
  return in_use()->api_base_url;
}
std::string queue_consumer_base_url() {
  return in_use()->queue_consumer_base_url;
}
std::string queue_producer_base_url() {
  return in_use()->queue_producer_base_url;
}
std::string programs_dir() {
  return in_use()->programs_dir;
}
std::string wireguard_dir() {
  return in_use()->wireguard_dir;
}
std::string config_path() {
  return in_use()->config_path;
}

}  // namespace settings

}  // namespace zorvane
