#include "cloud/build_log.h"

#include <gtest/gtest.h>

#include "core/log_targets.h"
#include "core/logging.h"
#include "support/agent_process.h"
#include "support/fake_cloud.h"
#include "support/runtime.h"
#include "support/scoped_settings.h"
#include "support/test_context.h"

namespace zorvane::cloud {
namespace {

using namespace std::chrono_literals;
using test::FakeCloud;
using test::TestReply;

struct BuildLogTest : ::testing::Test {
  test::TempDir dir;
  FakeCloud cloud;
  AgentContextPtr context = test::make_context(
      Settings{.api_base_url = cloud.base_url(), .config_path = test::config_in(dir.path())});
  const AgentApi& api() const { return *context->cloud; }
  test::Runtime rt;
  log::Capture capture;

  BuildLogTest() { dir.write("config/default.yml", "agent_id: agent-7\nagent_secret: s3cret\n"); }
};

TEST_F(BuildLogTest, AcceptedProgressLineIsSentWithPrefixAndLoggedWithout) {
  auto result = rt.run(add_log_to_build_deployment(api(), "b1", "Done.", false));
  EXPECT_TRUE(result.has_value());
  auto sent = cloud.requests(FakeCloud::kAddLog);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body, R"({"buildId":"b1","buildLogType":"info","message":"[Agent] Done."})");
  EXPECT_EQ(sent[0].header("Agent-Id"), "agent-7");
  EXPECT_EQ(sent[0].header("Agent-Secret"), "s3cret");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("Accept"), "application/json");
  EXPECT_TRUE(capture.contains("Informed cloud of build log message: Done."));
  EXPECT_EQ(cloud.count(FakeCloud::kSetFailed), 0u);
}

TEST_F(BuildLogTest, OnlyAnAcceptedErrorLineMarksTheBuildFailed) {
  rt.run(add_log_to_build_deployment(api(), "b2", "Pull failed", true));
  auto failed = cloud.requests(FakeCloud::kSetFailed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].body, R"({"buildId":"b2"})");
  EXPECT_NE(cloud.requests(FakeCloud::kAddLog)[0].body.find(R"("buildLogType":"error")"),
            std::string::npos);
  EXPECT_TRUE(capture.contains("Informed cloud of build deployment failure."));

  cloud.set_reply("POST", FakeCloud::kAddLog, TestReply::text("oops", 500));
  auto refused = rt.run(add_log_to_build_deployment(api(), "b3", "Pull failed", true));
  EXPECT_TRUE(refused.has_value()) << "a refusal is logged, not returned";
  EXPECT_EQ(cloud.count(FakeCloud::kSetFailed), 1u) << "no failed-marking after a refusal";
  EXPECT_TRUE(
      capture.contains("Could not inform cloud of build log message; 500, oops: Pull failed"));
}

TEST_F(BuildLogTest, RefusedStatusesAreLoggedWithTheirCodeAndBody) {
  struct Case {
    unsigned status;
    std::string expected;
  };
  const Case cases[] = {
      {404, "Could not inform cloud of build deployment completion; 404, missing."},
      {201, "Could not inform cloud of build deployment completion; 201, missing."},
      {204, "Could not inform cloud of build deployment completion; 204, ."},
  };
  for (const auto& c : cases) {
    cloud.set_reply("POST", FakeCloud::kSetCompleted,
                    TestReply::text(c.status == 204 ? "" : "missing", c.status));
    EXPECT_TRUE(rt.run(mark_build_deployment_as_completed(api(), "b4")).has_value());
    EXPECT_TRUE(capture.contains(c.expected)) << c.status;
  }
  cloud.set_reply("POST", FakeCloud::kSetCompleted, TestReply::status_only(200));
  rt.run(mark_build_deployment_as_completed(api(), "b4"));
  EXPECT_TRUE(capture.contains("Informed cloud of build deployment completion."));
}

TEST_F(BuildLogTest, UnreachableCloudReturnsTheErrorSilently) {
  context = test::make_context(
      Settings{.api_base_url = "https://127.0.0.1:1", .config_path = test::config_in(dir.path())});
  auto result = rt.run(add_log_to_build_deployment(api(), "b5", "x", true));
  EXPECT_FALSE(result.has_value());
  for (auto& r : capture.records()) EXPECT_NE(r.target, kBuildLogTarget) << r.message;
}

}  // namespace
}  // namespace zorvane::cloud
