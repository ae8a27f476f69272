#include <gtest/gtest.h>

#include <algorithm>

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

// The agent online and idle: each authorization is a new connection to the cloud, and
// after the first ones (which may run at the same time) every one resumes a TLS session.
TEST(TlsResumptionSystemTest, IdleAuthorizationsResumeTheSessionOfEarlierOnes) {
  FakeCloud cloud;
  FakeQueue queue;
  TempDir dir;
  dir.write("config/default.yml", "agent_id: agent-1\nagent_secret: system-secret-value\n");
  AgentProcess agent(dir.path(), {"start"},
                     {{"ZORVANE_API_URL", cloud.base_url()},
                      {"ZORVANE_QUEUE_CONSUMER_URL", queue.consumer_base_url()},
                      {"SSL_CERT_FILE", test::TestCa::get().ca_file().string()}});
  ASSERT_TRUE(cloud.wait_for(FakeCloud::kAuthenticate, 5, 40s)) << agent.stderr_text();

  const auto handshakes = cloud.server().tls_handshakes();
  ASSERT_GE(handshakes.size(), 5u);
  EXPECT_FALSE(handshakes.front());
  // A connection opened while the first was still in its handshake has no session yet.
  EXPECT_TRUE(std::all_of(handshakes.begin() + 2, handshakes.end(), [](bool r) { return r; }))
      << ::testing::PrintToString(handshakes);
  for (const auto& r : cloud.requests(FakeCloud::kAuthenticate))
    EXPECT_EQ(r.body.rfind(R"({"agentId":"agent-1","agentSecret":"system-secret-value",)", 0), 0u);
}

}  // namespace
}  // namespace zorvane
