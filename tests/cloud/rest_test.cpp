#include "cloud/rest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "support/agent_process.h"
#include "support/runtime.h"
#include "support/scoped_settings.h"
#include "support/test_server.h"

namespace zorvane::cloud {
namespace {

using test::TestReply;
using test::TestRequest;

// A 2xx body up to its call's limit is taken in whole; one byte more fails the call.
TEST(RestBodyLimitTest, EachCallTakesInABodyUpToItsLimitAndNoMore) {
  test::TempDir dir;
  dir.write("config/default.yml", "agent_id: a\nagent_secret: s\n");
  test::TestServer cloud({.tls = true});
  std::atomic<std::uint64_t> size{0};
  cloud.on_http([&](const TestRequest&) { return TestReply::json(std::string(size.load(), ' ')); });
  const std::string base_url = cloud.base_url();
  const ConfigSource source(test::config_in(dir.path()));
  struct Case {
    std::string path;
    std::uint64_t limit;
  } cases[] = {
      {"/agent/authenticate", 256 * 1024},
      {"/agent/authenticated/programs", 8 * 1024 * 1024},
      {"/agent/authenticated/cloud-link/config", 1024 * 1024},
      {"/agent/authenticated/web-socket-channels", 256 * 1024},
      {"/agent/authenticated/programs/report-status", 64 * 1024},
  };
  const AgentConfig config = source.read();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(rest_body_limit(c.path), c.limit);
    for (std::uint64_t n : {c.limit, c.limit + 1}) {
      size = n;
      RestRequest request;
      request.path = c.path;
      auto result = test::run(send_rest_request(base_url, config, std::move(request)));
      if (n == c.limit) {
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->status, 200u);
        EXPECT_EQ(result->body.size(), n);
      } else {
        EXPECT_FALSE(result);
      }
    }
  }
}

}  // namespace
}  // namespace zorvane::cloud
