#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/settings.h"

namespace zorvane {

inline constexpr const char* kConfigPath = kDefaultConfigPath;
inline constexpr std::uint16_t kDefaultHttpPort = 8523;

// One read of the agent's configuration file (see ConfigSource); every fault is fatal.
class AgentConfig {
 public:
  std::string get_agent_id() const;
  std::string get_agent_secret() const;
  std::uint16_t get_http_port() const;
  std::optional<std::string> get_device_name() const;
  // "allow_http_bundles": plain http bundle URLs beyond loopback (default false).
  bool get_allow_http_bundles() const;
  // "bundle_max_unpacked_bytes": ceiling on a bundle's unpacked size; none when unset.
  std::optional<std::uint64_t> get_bundle_max_unpacked_bytes() const;
  // "send_kernel_config": false only when the key is a YAML boolean false, a metered
  // link's way to keep the kernel configuration out of every authorization.
  bool get_send_kernel_config() const;
  // Rewrites the file it was read from with device_name set; this object keeps its old
  // content.
  void set_device_name(const std::string& name) const;

  // What one read of the file yields; shared, never changed.
  struct Values {
    std::string path;
    std::string text;
    std::optional<std::string> agent_id;
    std::optional<std::string> agent_secret;
    std::optional<std::string> device_name;
    std::uint16_t http_port = kDefaultHttpPort;
    bool allow_http_bundles = false;
    std::optional<std::uint64_t> bundle_max_unpacked_bytes;
    bool send_kernel_config = true;
  };

 private:
  friend class ConfigSource;
  explicit AgentConfig(std::shared_ptr<const Values> values) : values_(std::move(values)) {}

  std::shared_ptr<const Values> values_;
};

// The configuration file at one path (the settings' `config_path`, relative to the working
// folder), made once by whoever starts the agent and shared. Every read sees the file as it
// is now, so changes on disk count without a restart.
class ConfigSource {
 public:
  // The clock that the reuse rule reads: the system clock unless a test moves it.
  using Clock = std::chrono::system_clock::time_point (*)();

  explicit ConfigSource(std::string path, Clock clock = nullptr);
  ~ConfigSource();
  ConfigSource(const ConfigSource&) = delete;
  ConfigSource& operator=(const ConfigSource&) = delete;

  // Reads and parses the file; a missing, unreadable or malformed file is fatal (E10007).
  // The parse of an unchanged file is reused: same file, size and times, and not written
  // in the moments around the last read.
  AgentConfig read() const;

  const std::string& path() const { return path_; }
  void set_clock(Clock clock);

 private:
  struct LastRead;

  std::string path_;
  std::unique_ptr<LastRead> last_;
};

}  // namespace zorvane
