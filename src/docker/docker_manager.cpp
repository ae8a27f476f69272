#include "docker/docker_manager.h"

#include <atomic>
#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "core/base64.h"
#include "core/json_read.h"
#include "core/logging.h"

namespace zorvane::docker {

namespace http = boost::beast::http;
namespace json = boost::json;

namespace {

// Query values and path segments are percent-encoded so that a name can never change
// which request the engine receives.
std::string enc(std::string_view s) {
  // Escapes everything outside letters, digits and - . _ ~, so a slash in a name becomes %2F and
  // stays inside its path segment.
  return boost::urls::encode(s, boost::urls::unreserved_chars);
}

std::string container_path(const std::string& name) {
  return "/containers/" + enc(name);
}

EngineError from_transport(const net::HttpError& e) {
  return EngineError{0, e.message};
}

EngineError from_reply(unsigned status, std::string_view body) {
  return EngineError{status, engine_message(body)};
}

std::string_view strip_slashes(std::string_view name) {
  while (name.starts_with('/')) name.remove_prefix(1);
  return name;
}

// The engine's refusal to remove an image that is still used or still has another name:
// Docker answers 409 for both, Podman 409 for the first but 500 for the second. 404: gone.
bool engine_keeps_image(unsigned status, std::string_view body) {
  if (status == 409 || status == 404) return true;
  return status == 500 && engine_message(body).ends_with("please force removal");
}

// Scans pull progress records (one JSON object per line) for the engine's in-stream error.
class PullProgress {
 public:
  // Parts may end in the middle of a line, so the unfinished tail stays in `pending_` for the next
  // call. If a part ends with {"er after a complete line, that line is recorded and {"er is kept;
  // a next part starting with ror":"x"} and a newline completes the error record.
  void feed(std::string_view bytes) {
    pending_ += bytes;
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
      record(std::string_view(pending_).substr(start, nl - start));
    }
    pending_.erase(0, start);
  }
  // Must follow the last feed(): a final record without a newline is still pending then and could
  // be the error.
  void finish() {
    record(pending_);
    pending_.clear();
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  void record(std::string_view line) {
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
    auto value = parse_json(line);
    if (!value || !value->is_object()) return;
    const auto& obj = value->get_object();
    std::optional<std::string> message = string_member(obj, "error");
    if (const auto* detail = object_member(obj, "errorDetail")) {
      auto detail_message = string_member(*detail, "message");
      // The detail text is used only when `error` gives none or an empty one.
      if (detail_message && (!message || message->empty())) message = std::move(detail_message);
    }
    // The first error wins. An empty message still counts, because error() is tested for presence,
    // not for text.
    if (message && !error_) error_ = std::move(message);
  }

  std::string pending_;
  std::optional<std::string> error_;
};

}  // namespace

json::object label_object(const ContainerLabels& labels) {
  json::object out;
  out[kLabelIsVisible] = labels.is_visible ? "true" : "false";
  // Only an absent value becomes "none"; one that is present but empty is sent as an empty string.
  out[kLabelAppUrl] = labels.app_url.value_or("none");
  out[kLabelAppIcon] = labels.app_icon.value_or("none");
  out[kLabelAppName] = labels.app_name;
  return out;
}

std::string registry_auth_header(const std::string& username, const std::string& password,
                                 const std::string& server_address) {
  json::object auth;
  auth["username"] = username;
  auth["password"] = password;
  auth["auth"] = nullptr;
  auth["email"] = nullptr;
  auth["serveraddress"] = server_address;
  auth["identitytoken"] = nullptr;
  auth["registrytoken"] = nullptr;
  return base64::encode(json::serialize(auth));
}

std::optional<std::vector<ContainerSummary>> parse_container_list(std::string_view body) {
  auto value = parse_json(body);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<ContainerSummary> out;
  for (const auto& item : value->get_array()) {
    if (!item.is_object()) continue;
    const auto& obj = item.get_object();
    ContainerSummary c;
    c.id = string_member(obj, "Id").value_or("");
    if (const auto* names = array_member(obj, "Names")) {
      for (const auto& n : *names) {
        if (n.is_string()) c.names.emplace_back(n.get_string());
      }
    }
    if (c.names.empty()) continue;
    c.created = int64_member(obj, "Created");
    c.state = string_member(obj, "State").value_or("");
    c.image_id = string_member(obj, "ImageID").value_or("");
    if (const auto* labels = object_member(obj, "Labels")) {
      auto& map = c.labels.emplace();
      for (const auto& [key, value] : *labels) {
        if (value.is_string()) map.emplace(key, value.as_string());
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

ContainerMap to_container_map(const std::vector<ContainerSummary>& containers) {
  ContainerMap map;
  for (const auto& c : containers) {
    // Needs a non-empty `names`. "//app1" and "/app1" both give the key app1, and try_emplace
    // keeps whichever came first.
    std::string name(strip_slashes(c.names.front()));
    map.try_emplace(name, ProgramStatus{c.created, name, c.state});
  }
  return map;
}

awaitable<EngineResult<std::vector<ContainerSummary>>> DockerManager::fetch_containers() {
  auto list = co_await list_summaries(true);
  if (!list) log::error(kDeployTarget, "Could not list containers: {}", list.error().text());
  co_return list;
}

awaitable<EngineResult<std::vector<ContainerSummary>>> DockerManager::list_summaries(bool all) {
  std::string target = std::string("/containers/json?all=") + (all ? "true" : "false") +
                       "&size=false&filters=" + enc("{}");
  auto op = client_->request(http::verb::get, std::move(target));
  auto res = co_await std::move(op);
  EngineError error;
  if (!res) {
    error = from_transport(res.error());
  } else if (!net::is_success(res->status)) {
    error = from_reply(res->status, res->body);
  } else if (auto list = parse_container_list(res->body)) {
    co_return std::move(*list);
  } else {
    error = EngineError{res->status, "the container list is not a JSON array"};
  }
  co_return error;
}

awaitable<std::optional<ContainerMap>> DockerManager::list_containers() {
  auto list = co_await fetch_containers();
  if (!list) co_return std::nullopt;
  co_return to_container_map(*list);
}

awaitable<EngineResult<std::optional<ContainerSummary>>> DockerManager::find_container(
    std::string name) {
  auto list = co_await fetch_containers();
  if (!list) co_return list.error();
  // The engine's names begin with a slash, so `name` must come without one. All names of a
  // container are compared here, whereas the container map knows only the first.
  const std::string wanted = "/" + name;
  for (auto& c : *list) {
    for (const auto& n : c.names) {
      if (n == wanted) co_return std::optional<ContainerSummary>(std::move(c));
    }
  }
  co_return std::optional<ContainerSummary>();
}

awaitable<EngineResult<void>> DockerManager::pull_image(std::string image_name, std::string host,
                                                        std::string username,
                                                        std::string password) {
  const std::string reference = host + image_name;
  log::info(kDeployTarget, "Attempting to pull image: {}", reference);
  std::string target =
      "/images/create?fromImage=" + enc(reference) + "&fromSrc=&repo=&tag=&platform=";
  net::Headers headers{{"X-Registry-Auth", registry_auth_header(username, password, host)}};
  auto op = client_->stream(http::verb::post, std::move(target), std::move(headers));
  auto opened = co_await std::move(op);
  if (!opened) {
    log::error(kDeployTarget, "Unexpected error while pulling image {}: {}", reference,
               opened.error().message);
    co_return EngineError{0, opened.error().message};
  }
  if (!opened->body) {
    EngineError error = from_reply(opened->status, opened->error_body);
    log::error(kDeployTarget, "Failed to pull image: {}. Server responded with status code {}: {}",
               reference, error.status, error.message);
    co_return error;
  }
  // The engine answers 200 before the pull is done; a failure after that point is only
  // told by an error record in the progress stream.
  std::shared_ptr<net::HttpStream> body = std::move(opened->body);
  auto executor = co_await asio::this_coro::executor;
  PullProgress progress;
  for (;;) {
    // The engine reports progress steadily; a silent engine must not hold the caller for ever.
    auto stalled = std::make_shared<std::atomic<bool>>(false);
    asio::steady_timer watchdog(executor, pull_idle_limit_);
    watchdog.async_wait([body, stalled](error_code ec) {
      if (ec) return;
      stalled->store(true);
      body->close();
    });
    auto part = co_await body->read_some();
    watchdog.cancel();
    if (!part || stalled->load()) {
      std::string reason = stalled->load() ? fmt::format("no progress from the engine for {} ms",
                                                         pull_idle_limit_.count())
                                           : part.error().message;
      log::error(kDeployTarget, "Unexpected error while pulling image {}: {}", reference, reason);
      co_return EngineError{0, reason};
    }
    if (part->empty()) break;
    progress.feed(*part);
  }
  progress.finish();
  if (progress.error()) {
    log::error(kDeployTarget, "Unexpected error while pulling image {}: {}", reference,
               *progress.error());
    co_return EngineError{0, *progress.error()};
  }
  log::info(kDeployTarget, "Successfully pulled image: {}", reference);
  co_return boost::system::result<void, EngineError>();
}

awaitable<bool> DockerManager::start_container(std::string name, std::function<void()> on_found) {
  auto found = co_await find_container(name);
  if (!found || !*found) co_return false;
  if (on_found) on_found();
  log::info(kDeployTarget, "Container with name {} exists, starting.", name);
  auto started = co_await send_start(name);
  if (!started) {
    log::error(kDeployTarget, "Failed to start container {}: {}", name, started.error().text());
    co_return false;
  }
  co_return true;
}

awaitable<void> DockerManager::stop_container(std::string name, std::function<void()> on_found) {
  auto found = co_await find_container(name);
  if (!found || !*found) co_return;
  if (on_found) on_found();
  log::info(kDeployTarget, "Container with name {} exists, stopping.", name);
  // The outcome of a stop is deliberately not examined.
  auto op = client_->request(http::verb::post, container_path(name) + "/stop");
  co_await std::move(op);
}

awaitable<EngineResult<std::string>> DockerManager::remove_container(
    std::string name, std::function<void()> on_found) {
  log::info(kDeployTarget, "Attempting to remove container {}.", name);
  auto found = co_await find_container(name);
  if (!found) co_return found.error();
  if (!*found) {
    log::info(kDeployTarget, "No container with name {} found.", name);
    co_return std::string();
  }
  log::info(kDeployTarget, "Container with name {} exists, starting removal.", name);
  if (on_found) on_found();
  log::info(kDeployTarget, "Mandatory sleep of 8 seconds");
  asio::steady_timer timer(co_await asio::this_coro::executor, kRemovalWait);
  co_await timer.async_wait(asio::use_awaitable);
  auto op = client_->request(http::verb::delete_,
                             container_path(name) + "?v=false&force=true&link=false");
  auto res = co_await std::move(op);
  if (res && net::is_success(res->status)) {
    log::info(kDeployTarget, "Successfully removed container {}.", name);
    co_return (*found)->image_id;
  }
  log::error(kDeployTarget, "Failed to remove container {}.", name);
  co_return res ? from_reply(res->status, res->body) : from_transport(res.error());
}

awaitable<void> DockerManager::remove_unused_image(std::string image_id) {
  if (image_id.empty()) co_return;
  auto list = co_await list_summaries(true);
  if (!list) {
    log::warn(kDeployTarget, "Keeping image {}: could not list containers: {}", image_id,
              list.error().text());
    co_return;
  }
  for (const auto& c : *list) {
    if (c.image_id != image_id) continue;
    log::info(kDeployTarget, "Keeping image {}: container {} uses it.", image_id,
              strip_slashes(c.names.front()));
    co_return;
  }
  auto op = client_->request(http::verb::delete_,
                             "/images/" + enc(image_id) + "?force=false&noprune=false");
  auto res = co_await std::move(op);
  if (res && net::is_success(res->status)) {
    log::info(kDeployTarget, "Removed image {}, which no container uses.", image_id);
  } else if (res && engine_keeps_image(res->status, res->body)) {
    // In use by something the list does not show (a container made meanwhile), or gone.
    log::info(kDeployTarget, "The engine keeps image {}: {}", image_id,
              from_reply(res->status, res->body).text());
  } else {
    log::warn(kDeployTarget, "Could not remove image {}: {}", image_id,
              (res ? from_reply(res->status, res->body) : from_transport(res.error())).text());
  }
}

awaitable<EngineResult<std::string>> DockerManager::create_container(std::string name,
                                                                     json::object config) {
  net::Headers headers{{"Content-Type", "application/json"}};
  auto op = client_->request(http::verb::post, "/containers/create?name=" + enc(name),
                             std::move(headers), json::serialize(config));
  auto res = co_await std::move(op);
  if (!res) co_return from_transport(res.error());
  if (!net::is_success(res->status)) co_return from_reply(res->status, res->body);
  if (auto value = parse_json(res->body); value && value->is_object()) {
    if (auto id = string_member(value->get_object(), "Id")) co_return std::move(*id);
  }
  co_return EngineError{res->status, "the create reply carries no container id"};
}

awaitable<EngineResult<void>> DockerManager::send_start(std::string name) {
  auto op = client_->request(http::verb::post, container_path(name) + "/start");
  auto res = co_await std::move(op);
  if (!res) co_return from_transport(res.error());
  // 304: already running, which is what was asked for.
  if (!net::is_success(res->status) && res->status != 304) {
    co_return from_reply(res->status, res->body);
  }
  co_return boost::system::result<void, EngineError>();
}

}  // namespace zorvane::docker
