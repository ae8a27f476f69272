#include "core/config.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/error_code.h"
#include "core/file_util.h"

namespace zorvane {

AgentConfig AgentConfig::create() {
  try {
    std::ifstream in(kConfigPath);
    if (!in) throw std::runtime_error("cannot open");
    std::stringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) throw std::runtime_error("cannot read");
    YAML::Node root = YAML::Load(buffer.str());
    // An empty file or a bare scalar holds none of our keys; only a mapping is a config.
    if (!root.IsMap()) throw std::runtime_error("not a mapping");
    return AgentConfig(root);
  } catch (const std::exception&) {
    fatal_error(code_and_message(ErrorCode::ConfigFileInvalid));
  }
}

std::optional<std::string> AgentConfig::text_of(const char* key) const {
  try {
    YAML::Node node = root_[key];
    if (!node || !node.IsScalar()) return std::nullopt;
    return node.as<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string AgentConfig::get_agent_id() const {
  auto id = text_of("agent_id");
  if (!id) fatal_error(code_and_message(ErrorCode::ConfigMissingAgentId));
  return *id;
}

std::string AgentConfig::get_agent_secret() const {
  auto secret = text_of("agent_secret");
  if (!secret) fatal_error(code_and_message(ErrorCode::ConfigMissingAgentSecret));
  return *secret;
}

std::uint16_t AgentConfig::get_http_port() const {
  try {
    YAML::Node node = root_["http_port"];
    if (!node || !node.IsScalar()) return kDefaultHttpPort;
    auto port = node.as<std::int64_t>();
    if (port < 1 || port > std::numeric_limits<std::uint16_t>::max()) return kDefaultHttpPort;
    return static_cast<std::uint16_t>(port);
  } catch (const std::exception&) {
    return kDefaultHttpPort;
  }
}

std::optional<std::string> AgentConfig::get_device_name() const { return text_of("device_name"); }

void AgentConfig::set_device_name(const std::string& name) const {
  const auto code = std::string(zorvane::code(ErrorCode::ConfigFileInvalid));
  std::string document;
  try {
    if (!root_.IsMap()) throw std::runtime_error("not a mapping");
    YAML::Emitter out;
    out << YAML::BeginMap;
    bool written = false;
    for (const auto& entry : root_) {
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
  if (!write_file_atomically(kConfigPath, document)) {
    fatal_error(fmt::format("{} - Failed to write updated config to file", code));
  }
}

}  // namespace zorvane
