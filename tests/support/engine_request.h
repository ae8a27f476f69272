#pragma once

#include <chrono>
#include <string>

#include "docker/engine_client.h"
#include "net/http_client.h"
#include "support/runtime.h"
#include "support/test_context.h"

namespace zorvane::test {

// One request straight to the container engine (unversioned: its own API version), for
// tests and benchmarks that set containers up and clean them away.
inline net::HttpResult engine_request(boost::beast::http::verb method, std::string path,
                                      std::string body = {}) {
  net::HttpRequest req;
  req.method = method;
  req.url = std::move(path);
  req.body = std::move(body);
  if (!req.body.empty()) req.headers = {{"Content-Type", "application/json"}};
  req.timeout = std::chrono::seconds(60);
  return run(net::http_request_unix(test::engine_socket(), std::move(req)));
}

}  // namespace zorvane::test
