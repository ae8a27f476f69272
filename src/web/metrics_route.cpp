#include "web/metrics_route.h"

#include "core/metrics.h"

namespace zorvane::web {

net::ServerResponse metrics_response() {
  return net::ServerResponse{200, kMetricsContentType, metrics::render()};
}

}  // namespace zorvane::web
