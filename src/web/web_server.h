#pragma once

#include <boost/system/result.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/asio.h"
#include "core/context.h"
#include "core/log_targets.h"
#include "core/shared_cells.h"
#include "net/http_server.h"

namespace zorvane::web {

// One entry of the apps list, from the labels of a running program container.
struct AppInfo {
  std::string name;         // "zvn.app.appName", or "Unnamed"
  std::string app_url;      // "zvn.app.appUrl" (required)
  bool is_visible = false;  // "zvn.app.isVisible" is exactly "true" (required)
  std::string app_icon;     // "zvn.app.appIcon", or "none"

  bool operator==(const AppInfo&) const = default;
};

// Nothing when a required label is missing.
std::optional<AppInfo> parse_app_labels(const std::map<std::string, std::string>& labels);

// {"apps":{"deviceName":...,"list":[...]}} for the running containers, in the engine's
// order, through the context's engine client and with the configuration as it is now; or
// the error text.
using AppsJson = boost::system::result<std::string, std::string>;
awaitable<AppsJson> get_visible_apps_json(AgentContextPtr context);

// Answers one request; every outcome is a response.
awaitable<net::ServerResponse> handle_request(net::ServerRequest request, ConnectionModeReader mode,
                                              AgentContextPtr context);

// The local web server: the interface files, "/apps", "/state", and for loopback peers only
// "/status" and "/metrics".
class WebServer {
 public:
  WebServer(AgentContextPtr context, asio::ip::tcp::endpoint endpoint, ConnectionModeReader mode,
            net::HttpServerLimits limits = {})
      : context_(std::move(context)),
        endpoint_(endpoint),
        mode_(std::move(mode)),
        limits_(limits) {}

  // Binds and serves until stopped. A bind failure is written to standard error and logged,
  // and the bind is tried again after a pause that doubles up to kMaxBindRetry.
  awaitable<void> run();

  static constexpr std::chrono::milliseconds kFirstBindRetry{1000};
  static constexpr std::chrono::milliseconds kMaxBindRetry{60'000};

  // The bound port once run() has bound (tests listen on port 0).
  std::optional<std::uint16_t> port() const;
  void stop();

 private:
  AgentContextPtr context_;
  asio::ip::tcp::endpoint endpoint_;
  ConnectionModeReader mode_;
  net::HttpServerLimits limits_;
  std::shared_ptr<net::HttpServer> server_;          // set once bound
  mutable std::mutex mutex_;                         // guards server_
  bool stopped_ = false;                             // guarded by mutex_
  std::shared_ptr<asio::steady_timer> retry_timer_;  // guarded by mutex_; set between binds
};

}  // namespace zorvane::web
