#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/settings.h"

namespace zorvane::test {

// The agent's configuration file inside `folder`, as the settings' `config_path`.
inline std::string config_in(const std::filesystem::path& folder) {
  return (folder / kDefaultConfigPath).string();
}

// Installs the settings every area reads for one scope, then puts back what was there:
// tests move the cloud's URLs or the programs' folder without touching the environment.
class ScopedSettings {
 public:
  explicit ScopedSettings(Settings values) : old_(settings::current_installed()) {
    settings::install(std::move(values));
  }
  ~ScopedSettings() {
    if (old_) {
      settings::install(std::move(*old_));
    } else {
      settings::uninstall();
    }
  }
  // Moves what this scope installed; the old settings still come back at its end.
  void set(Settings values) { settings::install(std::move(values)); }
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;

 private:
  std::optional<Settings> old_;
};

}  // namespace zorvane::test
