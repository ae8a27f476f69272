// The operator's status route: answered to loopback peers only, gathered from what the
// agent's tasks noted, the engine and `ip`.
#include "web/status_route.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <future>
#include <thread>

#include "docker/docker_test_util.h"
#include "support/agent_process.h"
#include "support/eventually.h"
#include "support/fake_engine.h"
#include "support/raw_http.h"
#include "support/runtime.h"
#include "support/scoped_settings.h"
#include "support/test_context.h"
#include "web/web_server.h"

namespace zorvane::web {
namespace {

using namespace std::chrono_literals;

// One container for each outcome in the programs list: prog-a is hidden but running and prog-b is
// stopped, and both are expected in it; /other carries no zvn.app label and must be left out.
constexpr const char* kContainers = R"([
  {"Id":"1","Names":["/prog-a"],"State":"running","Labels":{"zvn.app.isVisible":"false","zvn.app.appUrl":"none"}},
  {"Id":"2","Names":["/other"],"State":"running","Labels":{"maintainer":"x"}},
  {"Id":"3","Names":["/prog-b"],"State":"exited","Labels":{"zvn.app.isVisible":"true","zvn.app.appUrl":"http://x"}}
])";

// The same path is asked for twice, first by a direct call with the loopback flag false, then
// through a listening server, after known facts were noted for the answer to show.
TEST(StatusRouteTest, LoopbackPeersGetTheNotedStateOthersGetNotFound) {
  test::FakeEngine engine(
      [](const test::FakeEngine::Request&) { return test::FakeEngine::Reply::json(kContainers); });
  test::TempDir dir;
  dir.write("config/default.yml", "agent_id: a\nagent_secret: s\n");
  const auto context = test::make_context(
      Settings{.config_path = test::config_in(dir.path()), .docker_host = engine.docker_host()});

  // These notes go to state shared by the process, not to the context, so they must be made before
  // the request that reads them.
  agent_status::note_authorization(true);
  agent_status::note_log_follower("prog-a", true);
  agent_status::note_tunnel(true);
  // 1797915600 is 20809 whole days and 18000 seconds after the epoch, which is 05:00 UTC on 22
  // December 2026, the text expected for modeSince.
  const auto since = std::chrono::system_clock::time_point(std::chrono::seconds(1797915600));
  auto [sender, mode] = make_watch(PublishedMode{ConnectionMode::Online, since});

  // A peer elsewhere sees the path as any unknown one.
  test::Runtime rt;
  auto remote = test::run(handle_request({"GET", "/status", false}, mode, context));
  EXPECT_EQ(remote.status, 404u);
  EXPECT_EQ(remote.body_view(), "Not Found");

  // Through the real server: the server, not the caller, says the peer is loopback.
  auto server = std::make_shared<WebServer>(
      context, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0), mode);
  auto done = asio::co_spawn(rt.ioc, server->run(), asio::use_future);
  ASSERT_TRUE(test::eventually([&] { return server->port().has_value(); }, 10s));
  // The query string must not keep the path from matching.
  auto r = test::http_exchange(*server->port(), "GET", "/status?x=1");
  server->stop();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->header("Content-Type"), "application/json");
  auto doc = boost::json::parse(r->body).as_object();
  EXPECT_EQ(doc.at("mode"), "online");
  EXPECT_EQ(doc.at("modeSince"), "2026-12-22T05:00:00Z") << r->body;
  EXPECT_EQ(doc.at("lastAuthorization").at("ok"), true);
  // logsShipped comes from the follower noted above: prog-a has one, and prog-b never had any.
  EXPECT_EQ(boost::json::serialize(doc.at("programs")),
            R"([{"id":"prog-a","state":"running","logsShipped":true},)"
            R"({"id":"prog-b","state":"exited","logsShipped":false}])");
  EXPECT_EQ(doc.at("tunnel").at("connected"), true);
  // The value depends on the host that runs the test, so just its type is checked here;
  // WireguardStateFromIpLink covers the values.
  EXPECT_TRUE(doc.at("wireguard").at("state").is_string());

  // The follower's end is seen too; overlapping followers of one program are counted.
  agent_status::note_log_follower("prog-a", true);
  // prog-a now has two followers, one noted before the request and one just above. This end leaves
  // one, so the program must stay in the set.
  agent_status::note_log_follower("prog-a", false);
  EXPECT_TRUE(agent_status::snapshot().programs_with_logs_followed.contains("prog-a"));
  // The second end brings the count to zero and the program leaves the set.
  agent_status::note_log_follower("prog-a", false);
  EXPECT_FALSE(agent_status::snapshot().programs_with_logs_followed.contains("prog-a"));
}

// Calls status_json directly with an engine error in place of the container list. The default-made
// mode and snapshot also show that times which were never noted come out as null, not as an epoch
// date.
TEST(StatusRouteTest, EngineDownStillAnswersWithTheReason) {
  auto doc = boost::json::parse(
      status_json(PublishedMode{}, AgentStatusSnapshot{},
                  docker::EngineResult<std::vector<docker::ContainerSummary>>(
                      boost::system::in_place_error, docker::EngineError{0, "no socket"}),
                  "absent"));
  EXPECT_EQ(doc.at("mode"), "autonomous");
  EXPECT_TRUE(doc.at("modeSince").is_null());
  EXPECT_TRUE(doc.at("lastAuthorization").at("at").is_null());
  EXPECT_TRUE(doc.at("programs").as_array().empty());
  EXPECT_NE(std::string(doc.at("engineError").as_string()).find("no socket"), std::string::npos);
}

// The operstate text is passed on as it stands, so an interface flagged UP still reads UNKNOWN.
// Empty output and an empty list both mean that there is no interface.
TEST(StatusRouteTest, WireguardStateFromIpLink) {
  EXPECT_EQ(wireguard_state_of(R"([{"ifname":"zorvane0","operstate":"UNKNOWN","flags":["UP"]}])"),
            "UNKNOWN");
  EXPECT_EQ(wireguard_state_of(R"([{"ifname":"zorvane0","operstate":"DOWN"}])"), "DOWN");
  EXPECT_EQ(wireguard_state_of(""), "absent");
  EXPECT_EQ(wireguard_state_of("[]"), "absent");
}

}  // namespace
}  // namespace zorvane::web
