// The metrics route: for loopback peers only, in the exposition format, from kept counters.
#include "web/metrics_route.h"

#include <gtest/gtest.h>

#include <future>

#include "core/metrics.h"
#include "support/agent_process.h"
#include "support/eventually.h"
#include "support/raw_http.h"
#include "support/runtime.h"
#include "support/scoped_settings.h"
#include "support/test_context.h"
#include "web/web_server.h"

namespace zorvane::web {
namespace {

using namespace std::chrono_literals;

// The route is reached in two ways: a direct handle_request call whose request carries false as
// its third field, and a real WebServer contacted over loopback.
TEST(MetricsRouteTest, LoopbackPeersGetTheExpositionOthersGetNotFound) {
  test::TempDir dir;
  dir.write("config/default.yml", "agent_id: a\nagent_secret: s\n");
  const auto context = test::make_context(Settings{.config_path = test::config_in(dir.path())});
  auto [sender, mode] =
      make_watch(PublishedMode{ConnectionMode::Online, std::chrono::system_clock::now()});
  // The add takes no context, so the count belongs to the whole process; the exact 7 expected
  // below holds while nothing else in this process adds to ChannelsOpened.
  metrics::add(metrics::Id::ChannelsOpened, 7);

  test::Runtime rt;
  auto remote = test::run(handle_request({"GET", "/metrics", false}, mode, context));
  EXPECT_EQ(remote.status, 404u);

  auto server = std::make_shared<WebServer>(
      context, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0), mode);
  auto done = asio::co_spawn(rt.ioc, server->run(), asio::use_future);
  ASSERT_TRUE(test::eventually([&] { return server->port().has_value(); }, 10s));
  auto r = test::http_exchange(*server->port(), "GET", "/metrics");
  // Stop and wait come before the ASSERT on the reply, so a failed exchange does not leave the
  // test before the server was told to end.
  server->stop();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // The newlines on both sides pin the whole line: a value of 70 would not match.
  EXPECT_NE(r->body.find("\nzorvane_log_channel_connections_opened_total 7\n"), std::string::npos)
      << r->body;
  EXPECT_NE(r->body.find("\nzorvane_process_open_fds "), std::string::npos);
}

}  // namespace
}  // namespace zorvane::web
