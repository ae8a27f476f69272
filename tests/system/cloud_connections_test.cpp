#include <gtest/gtest.h>

#include "support/agent_process.h"
#include "support/fake_cloud.h"
#include "support/fake_queue.h"
#include "support/test_ca.h"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using test::AgentProcess;
using test::FakeCloud;
using test::FakeQueue;
using test::TempDir;

// The agent online and idle keeps its connections to the cloud: the calls of the first
// 20 s open a few (the 4 s and 5 s periods share a grid, so by then every call has fallen
// due together with every other), and later ones open none.
TEST(CloudConnectionsSystemTest, IdleCallsKeepTheirConnections) {
  FakeCloud cloud;
  FakeQueue queue;
  TempDir dir;
  dir.write("config/default.yml", "agent_id: agent-1\nagent_secret: system-secret-value\n");
  AgentProcess agent(dir.path(), {"start"},
                     {{"ZORVANE_API_URL", cloud.base_url()},
                      {"ZORVANE_QUEUE_CONSUMER_URL", queue.consumer_base_url()},
                      {"SSL_CERT_FILE", test::TestCa::get().ca_file().string()}});
  ASSERT_TRUE(cloud.wait_for(FakeCloud::kAuthenticate, 6, 60s)) << agent.stderr_text();
  const auto opened = cloud.server().connection_count();
  EXPECT_LE(opened, 4u);
  ASSERT_TRUE(cloud.wait_for(FakeCloud::kAuthenticate, 12, 60s)) << agent.stderr_text();
  EXPECT_EQ(cloud.server().connection_count(), opened);
  EXPECT_GT(cloud.server().request_count(), 12u);
  for (const auto& r : cloud.requests(FakeCloud::kAuthenticate))
    EXPECT_EQ(r.body.rfind(R"({"agentId":"agent-1","agentSecret":"system-secret-value",)", 0), 0u);
}

}  // namespace
}  // namespace zorvane
