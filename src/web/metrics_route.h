#pragma once

#include <string_view>

#include "core/shared_cells.h"
#include "net/http_server.h"

namespace zorvane::web {

// The fleet's scrape of the running agent, served only to loopback peers (as the status):
// counters kept as the work happens, so a scrape starts no process and asks no engine.
inline constexpr std::string_view kMetricsPath = "/metrics";
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

net::ServerResponse metrics_response(const PublishedMode& mode);

}  // namespace zorvane::web
