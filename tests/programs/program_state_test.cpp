/*
 * Runs the report of local program state and the handlers that start and stop programs against a
 * fake cloud and a fake engine. The fixture builds an agent context whose settings point at both
 * fakes, then supplies the agent's credentials and the cloud's program list. A test runs a
 * coroutine to its end and afterwards reads the requests the fakes recorded and the captured log.
 * Request counts add up across the runs within one test.
 */
#include "programs/program_state.h"

#include <gtest/gtest.h>

#include "core/logging.h"
#include "programs/program_control.h"
#include "support/agent_process.h"
#include "support/fake_cloud.h"
#include "support/fake_engine.h"
#include "support/runtime.h"
#include "support/scoped_settings.h"
#include "support/test_context.h"

namespace zorvane::programs {
namespace {

using namespace std::chrono_literals;
using test::FakeCloud;
using test::FakeEngine;
using test::TestReply;

// Engine names carry a leading slash. `/a` matches the cloud's program `a`, `/stray` matches none
// and must stay out of the report, and program `b` has no container here.
constexpr const char* kEngineList = R"([
  {"Id":"c1","Names":["/a"],"Created":1700000000,"State":"running"},
  {"Id":"c3","Names":["/stray"],"Created":1700000100,"State":"exited"}
])";

constexpr const char* kCloudPrograms = R"({"programs":[
  {"id":"a","name":"Alpha","hardRealtime":false},
  {"id":"b","name":"Beta","hardRealtime":true}
]})";

// The list is matched first and by substring, so a prefix or query in the target does not matter.
// A POST gets an empty 204 whatever it names; other requests get a 404.
FakeEngine::Reply engine_reply(const FakeEngine::Request& r) {
  if (r.target.find("/containers/json") != std::string::npos) {
    return FakeEngine::Reply::json(kEngineList);
  }
  if (r.method == "POST") return FakeEngine::Reply{204, {}, "", {}, false};
  return FakeEngine::Reply::json(R"({"message":"not scripted"})", 404);
}

// Member order matters: the initialiser of `context` reads the folder's path and the addresses of
// both fakes, so those three must be declared before it.
struct ProgramStateTest : ::testing::Test {
  test::TempDir dir;
  FakeCloud cloud;
  FakeEngine engine{engine_reply};
  AgentContextPtr context = test::make_context(Settings{.api_base_url = cloud.base_url(),
                                                        .config_path = test::config_in(dir.path()),
                                                        .docker_host = engine.docker_host()});
  test::Runtime rt;
  log::Capture capture;

  ProgramStateTest() {
    dir.write("config/default.yml", "agent_id: agent-7\nagent_secret: s3cret\n");
    cloud.set_reply("GET", FakeCloud::kPrograms, TestReply::json(kCloudPrograms));
  }
};

TEST_F(ProgramStateTest, ReportsEveryCloudProgramInTheCloudsOrder) {
  rt.run(send_local_program_state_to_cloud(context));
  auto reports = cloud.requests(FakeCloud::kReportStatus);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].method, "POST");
  // The two lists are joined by name: `a` takes its state and creation time from container `c1`,
  // while `b`, without a container, is still reported, with a null time.
  EXPECT_EQ(reports[0].body,
            R"({"programs":[{"id":"a","name":"Alpha","state":"running","createdAt":1700000000},)"
            R"({"id":"b","name":"Beta","state":"not-deployed","createdAt":null}]})");
  EXPECT_EQ(reports[0].header("Agent-Id"), "agent-7");
  EXPECT_EQ(reports[0].header("Content-Type"), "application/json");
}

TEST_F(ProgramStateTest, NothingIsSentWhenTheCloudListsNoPrograms) {
  cloud.set_reply("GET", FakeCloud::kPrograms, TestReply::json(R"({"programs":[]})"));
  rt.run(handle_request_program_overview_message(context));
  EXPECT_EQ(cloud.count(FakeCloud::kPrograms), 1u);
  EXPECT_EQ(cloud.count(FakeCloud::kReportStatus), 0u);
}

TEST_F(ProgramStateTest, FailuresAreLoggedAndSkipTheReport) {
  cloud.set_reply("POST", FakeCloud::kReportStatus, TestReply::text("oops", 500));
  rt.run(send_local_program_state_to_cloud(context));
  EXPECT_TRUE(
      capture.contains("ZVN-E10011 - Cannot notify the server of the local system state.. oops"));

  cloud.set_reply("GET", FakeCloud::kPrograms, TestReply::status_only(500));
  rt.run(send_local_program_state_to_cloud(context));
  EXPECT_TRUE(capture.contains("Could not get remote state, so didn't check local program state."));
  // Still the one POST from the first run, which was counted although it was answered with 500.
  EXPECT_EQ(cloud.count(FakeCloud::kReportStatus), 1u);

  // Without the engine's list nothing is reported (it would call every program undeployed).
  Settings no_engine = context->settings;
  no_engine.docker_host = "unix://" + (dir.path() / "missing.sock").string();
  context = test::make_context(no_engine);
  cloud.set_reply("GET", FakeCloud::kPrograms, TestReply::json(kCloudPrograms));
  rt.run(send_local_program_state_to_cloud(context));
  EXPECT_EQ(cloud.count(FakeCloud::kReportStatus), 1u);
}

TEST_F(ProgramStateTest, ControlHandlersLogAndDriveTheEngine) {
  // What the handlers ask of log shipping.
  int restarts = 0;
  std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> started;
  LogShippingLinks flag;
  flag.restart = [&] { ++restarts; };
  flag.program_started = [&](std::string id,
                             std::chrono::system_clock::time_point at) -> awaitable<void> {
    started.emplace_back(std::move(id), at);
    co_return;
  };
  const auto before = std::chrono::system_clock::now();
  rt.run(handle_start_program_message(context, "a", flag));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].first, "a");
  EXPECT_GE(started[0].second, before);
  EXPECT_LE(started[0].second, std::chrono::system_clock::now());
  rt.run(handle_stop_program_message(context, "a", flag));
  // One restart comes from the start and one from the stop, while `started` grows by the start
  // alone.
  EXPECT_EQ(restarts, 2);
  EXPECT_TRUE(capture.contains("Attempting to start program 'a'."));
  EXPECT_TRUE(capture.contains("Attempting to stop program 'a'."));
  std::vector<std::string> posts;
  // Cuts whatever precedes `/containers/`, so the comparison covers that part of the path alone. A
  // POST without it would make `substr` throw and fail the test.
  for (auto& r : engine.requests())
    if (r.method == "POST") posts.push_back(r.target.substr(r.target.find("/containers/")));
  EXPECT_EQ(posts, (std::vector<std::string>{"/containers/a/start", "/containers/a/stop"}));

  // A program without a container: nothing is started.
  rt.run(handle_start_program_message(context, "b", flag));
  std::size_t b_posts = 0;
  for (auto& r : engine.requests())
    if (r.method == "POST" && r.target.find("/b/") != std::string::npos) ++b_posts;
  EXPECT_EQ(b_posts, 0u);
  EXPECT_EQ(restarts, 2);
  EXPECT_EQ(started.size(), 1u);
}

}  // namespace
}  // namespace zorvane::programs
