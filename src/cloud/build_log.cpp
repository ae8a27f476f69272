#include "cloud/build_log.h"

#include <boost/json.hpp>

#include "cloud/rest.h"
#include "core/log_targets.h"
#include "core/logging.h"

namespace zorvane::cloud {

namespace {

constexpr const char* kAddLogPath = "/agent/authenticated/builds/add-log";
constexpr const char* kSetFailedPath = "/agent/authenticated/builds/set-status/failed";
constexpr const char* kSetCompletedPath = "/agent/authenticated/builds/set-status/completed";

awaitable<net::HttpResult> post(const AgentApi& api, const char* path, std::string body) {
  RestRequest request;
  request.method = boost::beast::http::verb::post;
  request.path = path;
  request.body = std::move(body);
  auto op = api.send(std::move(request));
  co_return co_await std::move(op);
}

// The two status calls differ only in path and wording.
awaitable<BuildLogResult> change_status(const AgentApi& api, const char* path, std::string build_id,
                                        const char* what) {
  auto op = post(api, path, build_status_change_json(build_id));
  auto response = co_await std::move(op);
  if (!response) co_return response.error();
  if (response->status == 200) {
    log::info(kBuildLogTarget, "Informed cloud of build deployment {}.", what);
  } else {
    log::error(kBuildLogTarget, "Could not inform cloud of build deployment {}; {:03}, {}.", what,
               response->status, response->body);
  }
  co_return BuildLogResult();
}

}  // namespace

std::string build_log_request_json(const std::string& build_id, const std::string& message,
                                   bool is_error) {
  boost::json::object body;
  body["buildId"] = build_id;
  body["buildLogType"] = is_error ? "error" : "info";
  // The prefix is added to the sent text only; the local log lines show the message without it.
  body["message"] = "[Agent] " + message;
  return boost::json::serialize(body);
}

std::string build_status_change_json(const std::string& build_id) {
  boost::json::object body;
  body["buildId"] = build_id;
  return boost::json::serialize(body);
}

awaitable<BuildLogResult> add_log_to_build_deployment(const AgentApi& api, std::string build_id,
                                                      std::string message, bool is_error) {
  auto op = post(api, kAddLogPath, build_log_request_json(build_id, message, is_error));
  auto response = co_await std::move(op);
  if (!response) co_return response.error();
  if (response->status != 200) {
    log::error(kBuildLogTarget, "Could not inform cloud of build log message; {:03}, {}: {}",
               response->status, response->body, message);
    co_return BuildLogResult();
  }
  log::info(kBuildLogTarget, "Informed cloud of build log message: {}", message);
  if (is_error) co_return co_await mark_build_deployment_as_failed(api, std::move(build_id));
  co_return BuildLogResult();
}

awaitable<BuildLogResult> mark_build_deployment_as_failed(const AgentApi& api,
                                                          std::string build_id) {
  co_return co_await change_status(api, kSetFailedPath, std::move(build_id), "failure");
}

awaitable<BuildLogResult> mark_build_deployment_as_completed(const AgentApi& api,
                                                             std::string build_id) {
  co_return co_await change_status(api, kSetCompletedPath, std::move(build_id), "completion");
}

}  // namespace zorvane::cloud
