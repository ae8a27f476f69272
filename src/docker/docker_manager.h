#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/asio.h"
#include "docker/engine_client.h"

namespace zorvane::docker {

// What the agent keeps of one listed container.
struct ProgramStatus {
  std::optional<std::int64_t> created;  // seconds since the Unix epoch
  std::string name;                     // first name without leading "/"
  std::string state;                    // the engine's state, unchanged

  bool operator==(const ProgramStatus&) const = default;
};

// Container name -> status; lookups are exact and case-sensitive.
using ContainerMap = std::map<std::string, ProgramStatus>;

// One container of the engine's list, as far as finding it by name needs.
struct ContainerSummary {
  std::string id;
  std::vector<std::string> names;  // as the engine gives them ("/app1")
  std::optional<std::int64_t> created;
  std::string state;
  std::string image_id;  // "ImageID": the image it runs, whatever name it was created with
  // Its label map; none when the engine gives no labels (absent or null).
  std::optional<std::map<std::string, std::string>> labels;
};

// The four labels every program container carries (read back by the local web server).
inline constexpr const char* kLabelIsVisible = "zvn.app.isVisible";
inline constexpr const char* kLabelAppUrl = "zvn.app.appUrl";
inline constexpr const char* kLabelAppIcon = "zvn.app.appIcon";
inline constexpr const char* kLabelAppName = "zvn.app.appName";

struct ContainerLabels {
  bool is_visible = false;
  std::optional<std::string> app_url;   // "none" when absent
  std::optional<std::string> app_icon;  // "none" when absent
  std::string app_name;
};

// The four labels as the create request's "Labels" member, in that order; absent URL and
// icon read "none".
boost::json::object label_object(const ContainerLabels& labels);

// Base64 of the compact seven-key credentials object sent as "X-Registry-Auth".
std::string registry_auth_header(const std::string& username, const std::string& password,
                                 const std::string& server_address);

// The containers of an engine list reply in the engine's order; none when it is not a
// list. Entries without a name are left out.
std::optional<std::vector<ContainerSummary>> parse_container_list(std::string_view body);

// The container map of a list: first name wins after stripping every leading "/".
ContainerMap to_container_map(const std::vector<ContainerSummary>& containers);

// The agent's one wrapper around the container engine: lists containers by name, pulls
// images, and starts, stops and removes a program's container. Built for one message,
// deployment or report and dropped; the engine client it uses is shared.
class DockerManager {
 public:
  explicit DockerManager(std::shared_ptr<EngineClient> client) : client_(std::move(client)) {}
  explicit DockerManager(EngineClient client)
      : client_(std::make_shared<EngineClient>(std::move(client))) {}

  EngineClient& client() { return *client_; }

  // Longest silence of the engine while a pull streams its progress (default 120 s).
  void set_pull_idle_limit(std::chrono::milliseconds limit) { pull_idle_limit_ = limit; }

  // None when the engine could not be asked or refused (logged at Error).
  awaitable<std::optional<ContainerMap>> list_containers();

  // The engine's list in its order: every container with `all`, else running ones only.
  // Failures are returned, not logged.
  awaitable<EngineResult<std::vector<ContainerSummary>>> list_summaries(bool all);

  // The first container one of whose names is "/" + name; an error when the list failed
  // (logged at Error).
  awaitable<EngineResult<std::optional<ContainerSummary>>> find_container(std::string name);

  awaitable<EngineResult<void>> pull_image(std::string image_name, std::string host,
                                           std::string username, std::string password);

  // Each calls `on_found` once the container is known to exist, before it changes it (so that
  // whoever follows its log lets go in time). A missing container is left alone.
  // Whether the container was started.
  awaitable<bool> start_container(std::string name, std::function<void()> on_found = {});
  awaitable<void> stop_container(std::string name, std::function<void()> on_found = {});
  // The removed container's image id (empty when there was no container or the engine did
  // not say), for remove_unused_image.
  awaitable<EngineResult<std::string>> remove_container(std::string name,
                                                        std::function<void()> on_found = {});

  // Removes the image unless a container (of any kind, running or not) uses it. Never forced,
  // so the engine itself keeps an image still in use; its refusal is logged at Info. A device
  // that gets a new image every week would otherwise fill its disk with the old ones.
  awaitable<void> remove_unused_image(std::string image_id);

  // The create request named after the program id; the new container's "Id".
  awaitable<EngineResult<std::string>> create_container(std::string name,
                                                        boost::json::object config);
  // The bare start request by name (the deployment's first start); no lookup, no log.
  awaitable<EngineResult<void>> send_start(std::string name);

 private:
  awaitable<EngineResult<std::vector<ContainerSummary>>> fetch_containers();

  std::shared_ptr<EngineClient> client_;
  std::chrono::milliseconds pull_idle_limit_ = kEngineRequestTimeout;
};

// A removal waits this long after flagging the program logs, before the delete.
inline constexpr std::chrono::seconds kRemovalWait{8};

}  // namespace zorvane::docker
