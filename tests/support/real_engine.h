#pragma once

// The real container engine and the local registry (scripts/docker-test-env.sh) as a test
// fixture: a test skips when no engine answers, every container it names is removed after
// it, and the programs root is a folder of its own.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "docker/docker_test_util.h"
#include "docker/engine_client.h"
#include "net/http_client.h"
#include "support/agent_process.h"
#include "support/runtime.h"
#include "support/test_context.h"

namespace zorvane::test {

class RealEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ping = run(raw(boost::beast::http::verb::get, "/_ping"));
    if (!ping || ping->status != 200) {
      GTEST_SKIP() << "no container engine answers on " << test::engine_socket()
                   << " (scripts/docker-test-env.sh starts one)";
    }
  }

  void TearDown() override {
    for (const auto& name : containers_) {
      run(raw(boost::beast::http::verb::delete_, "/containers/" + name + "?force=true"));
    }
  }

  // A request straight to the engine (unversioned: its own API version), for checks and
  // cleanup.
  static awaitable<net::HttpResult> raw(boost::beast::http::verb method, std::string path) {
    net::HttpRequest req;
    req.method = method;
    req.url = std::move(path);
    req.timeout = std::chrono::seconds(60);
    auto op = net::http_request_unix(test::engine_socket(), std::move(req));
    co_return co_await std::move(op);
  }

  // The agent's engine client for the engine under test.
  static std::shared_ptr<docker::EngineClient> engine_client() {
    return std::make_shared<docker::EngineClient>(engine_socket());
  }

  // Podman's compatible service: it names itself in its /_ping headers. Where its answers
  // differ from Docker's, the tests expect each engine's own.
  static bool engine_is_podman() {
    auto ping = run(raw(boost::beast::http::verb::get, "/_ping"));
    return ping && ping->header("Libpod-Api-Version").has_value();
  }

  // The engine's view of a container; empty when it has none.
  static boost::json::object inspect(const std::string& name) {
    auto res = run(raw(boost::beast::http::verb::get, "/containers/" + name + "/json"));
    if (!res || res->status != 200) return {};
    return boost::json::parse(res->body).as_object();
  }

  // The local registry answers (and asks for credentials).
  static bool registry_up() {
    net::HttpRequest req;
    req.url = "http://127.0.0.1:5055/v2/";
    req.timeout = std::chrono::milliseconds(5000);
    req.max_redirects = 0;
    auto res = run(net::http_request(std::move(req)));
    return res && res->status == 401;
  }

  TempDir programs_;
  // What the agent's code under test is handed: the programs root above and this engine.
  AgentContextPtr context_ = make_context(Settings{.programs_dir = programs_.path().string()});
  std::vector<std::string> containers_;  // removed after the test
};

}  // namespace zorvane::test
