#include "web/metrics_route.h"

#include "core/metrics.h"

namespace zorvane::web {

net::ServerResponse metrics_response(const PublishedMode& mode) {
  return net::ServerResponse{200, kMetricsContentType, metrics::render(mode)};
}

}  // namespace zorvane::web
