/*
 * Turns the text of a deploy command into a DeploymentManifest, or into nothing when a part it
 * needs cannot be read. from_message parses the text and hands the data member to from_json, which
 * looks up the required members first and moves them into the result only once they are all known
 * to be there. The optional accessibility members are read last, so a wrong type there still
 * discards the whole manifest.
 */
#include "programs/deployment_manifest.h"

#include <boost/json.hpp>

#include "core/json_read.h"

namespace zorvane::programs {

namespace json = boost::json;

namespace {

// A string or null member that may be missing: none for missing or null, failure (false)
// for any other type.
bool optional_string_member(const json::object& o, std::string_view key,
                            std::optional<std::string>& out) {
  auto* v = o.if_contains(key);
  // Leaves `out` untouched, so the caller must pass an optional that is still empty for a missing
  // member to read as none.
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}

}  // namespace

std::optional<DeploymentManifest> DeploymentManifest::from_json(const json::value& data) {
  auto* o = data.if_object();
  if (o == nullptr) return std::nullopt;
  auto device_name = string_member(*o, "deviceName");
  auto build_id = string_member(*o, "buildId");
  auto* registry = object_member(*o, "registry");
  auto* program = object_member(*o, "program");
  auto* accessibility = object_member(*o, "accessibility");
  // Must come before the nested lookups, which dereference these three pointers.
  if (!device_name || !build_id || registry == nullptr || program == nullptr ||
      accessibility == nullptr) {
    return std::nullopt;
  }

  auto host = string_member(*registry, "host");
  auto username = string_member(*registry, "username");
  auto password = string_member(*registry, "password");
  auto id = string_member(*program, "id");
  auto name = string_member(*program, "name");
  auto bundle_url = string_member(*program, "bundleUrl");
  auto image_name = string_member(*program, "imageName");
  auto visible = bool_member(*accessibility, "isVisibleOnDeviceAppScreen");
  // `!visible` asks whether the flag could be read, not whether it is false: a manifest with false
  // passes here and keeps false.
  if (!host || !username || !password || !id || !name || !bundle_url || !image_name || !visible) {
    return std::nullopt;
  }

  DeploymentManifest m;
  m.device_name = std::move(*device_name);
  m.build_id = std::move(*build_id);
  m.registry = {std::move(*host), std::move(*username), std::move(*password)};
  m.program = {std::move(*id), std::move(*name), std::move(*bundle_url), std::move(*image_name)};
  m.accessibility.is_visible_on_device_app_screen = *visible;
  if (!optional_string_member(*accessibility, "deviceScreenAppUrl",
                              m.accessibility.device_screen_app_url) ||
      !optional_string_member(*accessibility, "appIcon", m.accessibility.app_icon)) {
    return std::nullopt;
  }
  return m;
}

std::optional<DeploymentManifest> DeploymentManifest::from_message(std::string_view message_text) {
  auto message = parse_json_strict(message_text);
  if (!message) return std::nullopt;
  // Stays null when the message is not an object or has no data member; from_json then finds no
  // object and returns none.
  json::value data = nullptr;
  if (auto* o = message->if_object()) {
    if (auto* d = o->if_contains("data")) data = *d;
  }
  return from_json(data);
}

}  // namespace zorvane::programs
