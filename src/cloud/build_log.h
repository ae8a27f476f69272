#pragma once

#include <string>

#include "cloud/agent_api.h"
#include "core/asio.h"
#include "net/http_client.h"

namespace zorvane::cloud {

// Success, or the transport error of a call that never got an answer. A refused call
// (any status but 200) is logged and counts as success: the deployment goes on either way.
using BuildLogResult = boost::system::result<void, net::HttpError>;

// {"buildId":...,"buildLogType":"info"|"error","message":"[Agent] ..."}
std::string build_log_request_json(const std::string& build_id, const std::string& message,
                                   bool is_error);
// {"buildId":...}
std::string build_status_change_json(const std::string& build_id);

// Sends one build log line; an accepted error line also marks the build failed.
awaitable<BuildLogResult> add_log_to_build_deployment(const AgentApi& api, std::string build_id,
                                                      std::string message, bool is_error);
awaitable<BuildLogResult> mark_build_deployment_as_failed(const AgentApi& api,
                                                          std::string build_id);
awaitable<BuildLogResult> mark_build_deployment_as_completed(const AgentApi& api,
                                                             std::string build_id);

}  // namespace zorvane::cloud
