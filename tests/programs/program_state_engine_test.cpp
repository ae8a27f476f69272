#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>

#include "docker/docker_test_util.h"
#include "docker/engine_client.h"
#include "programs/program_state.h"
#include "support/agent_process.h"
#include "support/fake_cloud.h"
#include "support/runtime.h"
#include "support/scoped_settings.h"
#include "support/test_context.h"

namespace zorvane::programs {
namespace {

using docker::test::docker_cli;
using test::FakeCloud;
using test::TestReply;

constexpr const char* kImage = "zorvane-test/busybox:latest";

// The report against the real engine: its states and creation times are what the engine
// says about the program containers.
TEST(ProgramStateEngineTest, ReportFollowsTheRealEngine) {
  if (!docker_cli({"docker", "image", "inspect", kImage})) {
    GTEST_SKIP() << "no container engine with " << kImage << " (scripts/docker-test-env.sh)";
  }
  test::TempDir dir;
  dir.write("config/default.yml", "agent_id: agent-7\nagent_secret: s3cret\n");
  FakeCloud cloud;
  const auto context = test::make_context(
      Settings{.api_base_url = cloud.base_url(), .config_path = test::config_in(dir.path())});
  test::Runtime rt;

  const std::string running = "zvn-state-run-" + std::to_string(::getpid());
  const std::string stopped = "zvn-state-new-" + std::to_string(::getpid());
  ASSERT_TRUE(docker_cli({"docker", "run", "-d", "--name", running, kImage, "sleep", "600"}));
  ASSERT_TRUE(docker_cli({"docker", "create", "--name", stopped, kImage, "true"}));
  cloud.set_reply(
      "GET", FakeCloud::kPrograms,
      TestReply::json(
          R"({"programs":[{"id":")" + running + R"(","name":"R","hardRealtime":false},{"id":")" +
          stopped +
          R"(","name":"S","hardRealtime":false},{"id":"zvn-absent","name":"A","hardRealtime":false}]})"));

  rt.run(send_local_program_state_to_cloud(context));
  docker_cli({"docker", "rm", "-f", running, stopped});

  auto reports = cloud.requests(FakeCloud::kReportStatus);
  ASSERT_EQ(reports.size(), 1u);
  auto programs = boost::json::parse(reports[0].body).at("programs").as_array();
  ASSERT_EQ(programs.size(), 3u);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  EXPECT_EQ(programs[0].at("id"), running.c_str());
  EXPECT_EQ(programs[0].at("state"), "running");
  EXPECT_LE(std::abs(programs[0].at("createdAt").as_int64() - now), 120);
  EXPECT_EQ(programs[1].at("state"), "created");
  EXPECT_TRUE(programs[1].at("createdAt").is_int64());
  EXPECT_EQ(programs[2].at("state"), "not-deployed");
  EXPECT_TRUE(programs[2].at("createdAt").is_null());
}

}  // namespace
}  // namespace zorvane::programs
