#pragma once

#include <filesystem>
#include <string>

#include "core/settings.h"

namespace zorvane::test {

// The agent's configuration file inside `folder`, as the settings' `config_path`.
inline std::string config_in(const std::filesystem::path& folder) {
  return (folder / kDefaultConfigPath).string();
}

}  // namespace zorvane::test
