// A server taken down and brought back, as the fault tests cut the cloud.
#include <gtest/gtest.h>

#include "support/raw_http.h"
#include "support/test_server.h"

namespace zorvane::devcloud {
namespace {

using namespace std::chrono_literals;

// Down: the kept connection is dropped and a new one is closed unanswered; up again: the
// same port answers as before.
TEST(ServerDown, DropsKeptAndNewConnectionsUntilItIsUpAgain) {
  test::TestServer server;
  server.on_http([](const Request&) { return Reply::text("here"); });
  test::RawHttpClient kept(server.port());
  ASSERT_TRUE(kept.send(test::raw_request("GET", "/", {}, false)));
  auto first = kept.read(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "here");

  server.set_down(true);
  EXPECT_TRUE(kept.wait_closed(5s));
  EXPECT_FALSE(test::http_exchange(server.port(), "GET", "/", {}, 5s));

  server.set_down(false);
  auto again = test::http_exchange(server.port(), "GET", "/", {}, 5s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "here");
}

}  // namespace
}  // namespace zorvane::devcloud
