#include "core/config.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include "core/error_code.h"
#include "core/file_util.h"

namespace zorvane {

namespace {

std::optional<std::string> text_of(const YAML::Node& root, const char* key) {
  try {
    YAML::Node node = root[key];
    if (!node || !node.IsScalar()) return std::nullopt;
    return node.as<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::uint16_t http_port_of(const YAML::Node& root) {
  try {
    YAML::Node node = root["http_port"];
    if (!node || !node.IsScalar()) return kDefaultHttpPort;
    auto port = node.as<std::int64_t>();
    if (port < 1 || port > std::numeric_limits<std::uint16_t>::max()) return kDefaultHttpPort;
    return static_cast<std::uint16_t>(port);
  } catch (const std::exception&) {
    return kDefaultHttpPort;
  }
}

// Anything but a readable boolean false keeps the default, today's behaviour.
bool send_kernel_config_of(const YAML::Node& root) {
  try {
    YAML::Node node = root["send_kernel_config"];
    if (!node || !node.IsScalar()) return true;
    return node.as<bool>();
  } catch (const std::exception&) {
    return true;
  }
}

// Bundle keys: a value that is not a boolean or a positive count leaves the default.
bool flag_of(const YAML::Node& root, const char* key) {
  try {
    YAML::Node node = root[key];
    return node && node.IsScalar() && node.as<bool>();
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::uint64_t> count_of(const YAML::Node& root, const char* key) {
  try {
    YAML::Node node = root[key];
    if (!node || !node.IsScalar()) return std::nullopt;
    auto value = node.as<std::int64_t>();
    if (value <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

YAML::Node parse_mapping(const std::string& text) {
  YAML::Node root = YAML::Load(text);
  // An empty file or a bare scalar holds none of our keys; only a mapping is a config.
  if (!root.IsMap()) throw std::runtime_error("not a mapping");
  return root;
}

// Which file a read saw. A file written within this long of a read may have changed again
// with the same size and times (they are stamped at the clock's coarse tick), so its
// parse is not reused.
constexpr auto kSettled = std::chrono::seconds(2);

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  timespec mtime{};
  timespec ctime{};

  static std::optional<Identity> of(const char* path) {
    struct stat st {};
    if (::stat(path, &st) != 0) return std::nullopt;
    return Identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  bool operator==(const Identity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
  // Whether the file was last changed well before `read_at`.
  bool settled_before(std::chrono::system_clock::time_point read_at) const {
    auto at = [](const timespec& t) {
      return std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
    };
    return std::max(at(mtime), at(ctime)) + kSettled < read_at;
  }
};

std::chrono::system_clock::time_point system_now() {
  return std::chrono::system_clock::now();
}

std::shared_ptr<const AgentConfig::Values> read_values(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open");
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read");
  auto values = std::make_shared<AgentConfig::Values>();
  values->path = path;
  values->text = buffer.str();
  YAML::Node root = parse_mapping(values->text);
  values->agent_id = text_of(root, "agent_id");
  values->agent_secret = text_of(root, "agent_secret");
  values->device_name = text_of(root, "device_name");
  values->http_port = http_port_of(root);
  values->send_kernel_config = send_kernel_config_of(root);
  values->allow_http_bundles = flag_of(root, "allow_http_bundles");
  values->bundle_max_unpacked_bytes = count_of(root, "bundle_max_unpacked_bytes");
  return values;
}

}  // namespace

struct ConfigSource::LastRead {
  std::atomic<Clock> clock{&system_now};
  std::mutex mutex;
  Identity identity;
  std::chrono::system_clock::time_point read_at;
  std::shared_ptr<const AgentConfig::Values> values;
};

ConfigSource::ConfigSource(std::string path, Clock clock)
    : path_(std::move(path)), last_(std::make_unique<LastRead>()) {
  set_clock(clock);
}

ConfigSource::~ConfigSource() = default;

void ConfigSource::set_clock(Clock clock) {
  last_->clock = clock != nullptr ? clock : &system_now;
}

AgentConfig ConfigSource::read() const {
  // Every cloud call reads it: parsing the same YAML again each time was 8 % of the agent's
  // idle CPU.
  auto& last = *last_;
  const std::string& path = path_;
  const auto before = Identity::of(path.c_str());
  if (before) {
    std::lock_guard lock(last.mutex);
    if (last.values && last.identity == *before && before->settled_before(last.read_at)) {
      return AgentConfig(last.values);
    }
  }
  try {
    const auto read_at = last.clock.load()();
    auto values = read_values(path);
    // Kept only when the file did not change under the read.
    const auto after = Identity::of(path.c_str());
    if (before && after && *before == *after) {
      std::lock_guard lock(last.mutex);
      last.identity = *after;
      last.read_at = read_at;
      last.values = values;
    }
    return AgentConfig(std::move(values));
  } catch (const std::exception&) {
    fatal_error(code_and_message(ErrorCode::ConfigFileInvalid));
  }
}

std::string AgentConfig::get_agent_id() const {
  if (!values_->agent_id) fatal_error(code_and_message(ErrorCode::ConfigMissingAgentId));
  return *values_->agent_id;
}

std::string AgentConfig::get_agent_secret() const {
  if (!values_->agent_secret) fatal_error(code_and_message(ErrorCode::ConfigMissingAgentSecret));
  return *values_->agent_secret;
}

std::uint16_t AgentConfig::get_http_port() const {
  return values_->http_port;
}
bool AgentConfig::get_allow_http_bundles() const {
  return values_->allow_http_bundles;
}
std::optional<std::uint64_t> AgentConfig::get_bundle_max_unpacked_bytes() const {
  return values_->bundle_max_unpacked_bytes;
}

std::optional<std::string> AgentConfig::get_device_name() const {
  return values_->device_name;
}

bool AgentConfig::get_send_kernel_config() const {
  return values_->send_kernel_config;
}

void AgentConfig::set_device_name(const std::string& name) const {
  const auto code = std::string(zorvane::code(ErrorCode::ConfigFileInvalid));
  std::string document;
  try {
    const YAML::Node root = parse_mapping(values_->text);
    YAML::Emitter out;
    out << YAML::BeginMap;
    bool written = false;
    for (const auto& entry : root) {
      out << YAML::Key << entry.first;
      if (entry.first.IsScalar() && entry.first.Scalar() == "device_name") {
        // Quoted so that a name like "123" or "yes" reads back as the same text.
        out << YAML::Value << YAML::DoubleQuoted << name;
        written = true;
      } else {
        out << YAML::Value << entry.second;
      }
    }
    if (!written) out << YAML::Key << "device_name" << YAML::Value << YAML::DoubleQuoted << name;
    out << YAML::EndMap;
    if (!out.good()) throw std::runtime_error(out.GetLastError());
    document = std::string(out.c_str()) + "\n";
  } catch (const std::exception&) {
    fatal_error(fmt::format("{} - Could not serialize updated config", code));
  }
  // Readers reparse this file on every cloud call: they must never see it half-written.
  if (!write_file_atomically(values_->path, document)) {
    fatal_error(fmt::format("{} - Failed to write updated config to file", code));
  }
}

}  // namespace zorvane
