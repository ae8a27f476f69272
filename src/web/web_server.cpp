#include "web/web_server.h"

#include <fmt/ranges.h>

#include <boost/json.hpp>
#include <cstdio>

#include "core/config.h"
#include "core/logging.h"
#include "core/utf8.h"
#include "docker/docker_manager.h"
#include "web/build_dir.h"
#include "web/metrics_route.h"
#include "web/status_route.h"

namespace zorvane::web {

namespace json = boost::json;

namespace {

constexpr std::string_view kStateOnline = R"({"state":"online"})";
constexpr std::string_view kStateOffline = R"({"state":"offline"})";

// The content type stays empty unless given, as for the state replies, the root page and the error
// texts.
net::ServerResponse reply(unsigned status, std::string_view body,
                          std::optional<std::string_view> content_type = std::nullopt) {
  return net::ServerResponse{status, content_type, body};
}

// The path of a request target: origin form up to the query; the path of an absolute
// URI; "/" when empty.
std::string_view request_path(std::string_view target) {
  if (!target.starts_with('/')) {
    if (auto scheme = target.find("://"); scheme != std::string_view::npos) {
      auto path = target.find('/', scheme + 3);
      target = path == std::string_view::npos ? std::string_view() : target.substr(path);
    }
  }
  target = target.substr(0, target.find_first_of("?#"));
  return target.empty() ? std::string_view("/") : target;
}

std::string_view content_type_for(std::string_view path) {
  // Without a dot the whole path stands in for the extension, so "/README" matches no case and
  // gets the default type. The comparison is case-sensitive: "/a.PNG" gets the default too.
  auto dot = path.rfind('.');
  auto ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  if (ext == "html") return "text/html";
  if (ext == "js") return "application/javascript";
  if (ext == "css") return "text/css";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "json") return "application/json";
  return "application/octet-stream";
}

// "index.html" as text, computed once: the embedded bytes never change.
const std::optional<std::string>& index_text() {
  // Initialization of a local static runs once even with concurrent callers. A missing file is
  // remembered as well, and the returned reference stays valid while the program runs.
  static const std::optional<std::string> text = []() -> std::optional<std::string> {
    const auto* file = find_embedded("index.html");
    if (file == nullptr) return std::nullopt;
    return utf8_lossy(file->bytes);
  }();
  return text;
}

std::optional<std::string> label(const std::map<std::string, std::string>& labels,
                                 const char* key) {
  auto it = labels.find(key);
  if (it == labels.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<AppInfo> parse_app_labels(const std::map<std::string, std::string>& labels) {
  auto url = label(labels, docker::kLabelAppUrl);
  if (!url) return std::nullopt;
  auto visible = label(labels, docker::kLabelIsVisible);
  if (!visible) return std::nullopt;
  AppInfo app;
  app.app_url = std::move(*url);
  // A value other than exactly "true", such as "True", makes the app not visible but does not
  // reject it; only a missing label does that.
  app.is_visible = *visible == "true";
  app.name = label(labels, docker::kLabelAppName).value_or("Unnamed");
  app.app_icon = label(labels, docker::kLabelAppIcon).value_or("none");
  return app;
}

awaitable<AppsJson> get_visible_apps_json(AgentContextPtr context) {
  auto docker = docker::DockerManager(context->engine);
  auto listing = docker.list_summaries(false);
  auto containers = co_await std::move(listing);
  if (!containers) {
    co_return AppsJson(boost::system::in_place_error,
                       fmt::format("Failed to list containers: {}", containers.error().text()));
  }

  // Members are inserted in ascending key order: that is the order they are written in.
  json::array list;
  for (const auto& c : *containers) {
    if (!c.labels) {
      log::error(kWebServerTarget, "Container skipped (no labels): {}", c.names);
      continue;
    }
    auto app = parse_app_labels(*c.labels);
    if (!app) {
      log::error(kWebServerTarget, "Container skipped due to missing required labels: {}",
                 *c.labels);
      continue;
    }
    json::object entry;
    entry["appIcon"] = app->app_icon;
    entry["appUrl"] = app->app_url;
    entry["isVisible"] = app->is_visible;
    entry["name"] = app->name;
    list.push_back(std::move(entry));
  }

  auto device_name = context->config->read().get_device_name().value_or("Zorvane");
  json::object apps;
  apps["deviceName"] = device_name;
  apps["list"] = std::move(list);
  json::object doc;
  doc["apps"] = std::move(apps);
  co_return AppsJson(boost::system::in_place_value, json::serialize(doc));
}

awaitable<net::ServerResponse> handle_request(net::ServerRequest request, ConnectionModeReader mode,
                                              AgentContextPtr context) {
  const std::string_view path = request_path(request.target);

  if (path == "/state") {
    const auto value = mode.get().mode;
    co_return reply(200, value == ConnectionMode::Online ? kStateOnline : kStateOffline);
  }

  if (path == "/apps") {
    auto listing = get_visible_apps_json(context);
    auto apps = co_await std::move(listing);
    if (!apps) {
      log::error(kWebServerTarget, "{}", apps.error());
      co_return reply(500, "Failed to fetch app info");
    }
    co_return net::ServerResponse{200, "application/json", std::move(*apps)};
  }

  // The operator's status, for this machine only: to any other peer the path is unknown.
  if (path == kStatusPath && request.from_loopback) {
    auto report = get_status_json(mode, context);
    auto status = co_await std::move(report);
    co_return net::ServerResponse{200, "application/json", std::move(status)};
  }

  if (path == kMetricsPath && request.from_loopback) co_return metrics_response(mode.get());

  if (path == "/") {
    const auto& text = index_text();
    if (!text) {
      log::error(kWebServerTarget, "Error reading index.html");
      co_return reply(500, "Internal Server Error");
    }
    co_return reply(200, *text);
  }

  const auto* file = find_embedded(path.starts_with('/') ? path.substr(1) : path);
  if (file == nullptr) {
    log::error(kWebServerTarget, "File not found: {}", path);
    co_return reply(404, "Not Found");
  }
  co_return reply(200, file->bytes, content_type_for(path));
}

awaitable<void> WebServer::run() {
  auto ex = co_await asio::this_coro::executor;
  // The port may be held for a while (another process at boot, the previous agent in the
  // seconds between restarts): the bind is tried again, ever less often.
  std::shared_ptr<net::HttpServer> bound_server;
  for (auto pause = kFirstBindRetry;; pause = std::min(pause * 2, kMaxBindRetry)) {
    auto bound = net::HttpServer::bind(ex, endpoint_, limits_);
    if (bound) {
      bound_server = *bound;
      break;
    }
    auto address = fmt::format("{}:{}", endpoint_.address().to_string(), endpoint_.port());
    std::fprintf(stderr, "error binding to %s: %s\n", address.c_str(),
                 bound.error().message().c_str());
    log::warn(kWebServerTarget, "The web server will try to bind {} again in {} s", address,
              std::chrono::duration_cast<std::chrono::seconds>(pause).count());
    auto timer = std::make_shared<asio::steady_timer>(ex, pause);
    {
      std::lock_guard l(mutex_);
      if (stopped_) co_return;
      retry_timer_ = timer;
    }
    error_code ignored;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    std::lock_guard l(mutex_);
    retry_timer_.reset();
    if (stopped_) co_return;
  }
  auto server = bound_server;
  {
    std::lock_guard l(mutex_);
    server_ = server;
    if (stopped_) server->stop();
  }
  auto mode = mode_;
  net::HttpServer::Handler handler = [mode, context = context_](net::ServerRequest request) {
    return handle_request(std::move(request), mode, context);
  };
  auto serving = server->serve(std::move(handler));
  auto ec = co_await std::move(serving);
  if (ec) log::error(kWebServerTarget, "Web server error: {}", ec.message());
}

std::optional<std::uint16_t> WebServer::port() const {
  std::lock_guard l(mutex_);
  // There is no port before start() has bound, nor after a failed bind. Otherwise it is the port
  // actually in use, also when port 0 was asked for.
  if (!server_) return std::nullopt;
  return server_->local_endpoint().port();
}

void WebServer::stop() {
  std::lock_guard l(mutex_);
  stopped_ = true;
  if (server_) server_->stop();
  if (auto timer = retry_timer_) {
    // stop() may come from another thread than the one waiting.
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
}

}  // namespace zorvane::web
