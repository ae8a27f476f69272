#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::programs {

struct DeploymentManifestRegistry {
  std::string host;
  std::string username;
  std::string password;
};

struct DeploymentManifestProgram {
  std::string id;
  std::string name;
  std::string bundle_url;
  std::string image_name;
};

struct DeploymentManifestAccessibility {
  bool is_visible_on_device_app_screen = false;
  std::optional<std::string> device_screen_app_url;  // absent or null: none
  std::optional<std::string> app_icon;               // absent or null: none
};

// The `data` of a "deploy:advise" command. Held for one deployment and dropped.
struct DeploymentManifest {
  std::string device_name;
  std::string build_id;
  DeploymentManifestRegistry registry;
  DeploymentManifestProgram program;
  DeploymentManifestAccessibility accessibility;

  // None when a required member is missing or of the wrong JSON type. Members named twice
  // cannot be seen in a parsed value: read the command's text with from_message.
  static std::optional<DeploymentManifest> from_json(const boost::json::value& data);
  // The manifest in the `data` member (null when missing) of a whole command message; none
  // also when any object of the message names a member twice.
  static std::optional<DeploymentManifest> from_message(std::string_view message_text);
};

}  // namespace zorvane::programs
