#include <gtest/gtest.h>

#include <thread>

#include "support/agent_process.h"
#include "support/eventually.h"
#include "support/fake_cloud.h"
#include "support/fake_engine.h"
#include "support/fake_queue.h"
#include "support/test_ca.h"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using test::FakeCloud;
using test::FakeEngine;
using test::FakeQueue;

// An operator's burst at the link's real rhythms and the real receiver window: the
// commands wait in the connection's buffer together, pongs behind them.
TEST(CommandBurstSystemTest, ThirtyFramesAtOnceAreAllHandledInOrderOnOneConnection) {
  FakeCloud cloud;
  FakeQueue queue;
  FakeEngine engine([](const FakeEngine::Request&) { return FakeEngine::Reply::json("[]"); });
  test::TempDir dir;
  dir.write("config/default.yml", "agent_id: agent-1\nagent_secret: burst-secret\n");
  test::AgentProcess p(dir.path(), {"start"},
                       {{"ZORVANE_API_URL", cloud.base_url()},
                        {"ZORVANE_QUEUE_CONSUMER_URL", queue.consumer_base_url()},
                        {"ZORVANE_PROGRAMS_DIR", (dir.path() / "programs").string()},
                        {"DOCKER_HOST", engine.docker_host()},
                        {"SSL_CERT_FILE", test::TestCa::get().ca_file().string()}});
  ASSERT_TRUE(queue.wait_for_consumer(0, 10s)) << p.stderr_text();
  const std::string topic = FakeCloud::kDefaultChannel;
  std::vector<std::string> ids;
  for (int i = 0; i < 30; ++i) {
    std::string program = "absent-" + std::to_string(i);
    std::string text;
    switch (i % 3) {
      case 0:
        text = R"({"type":"request:program-overview"})";
        break;
      case 1:
        text = R"({"type":"request:stop-program","data":{"programId":")" + program + "\"}}";
        break;
      default:
        text = R"({"type":"request:start-program","data":{"programId":")" + program + "\"}}";
    }
    if (i == 17) text = "not json at all";
    ids.push_back(queue.publish(topic, text));
  }
  // At the old pace (about one frame per reader pass) this took minutes and lost frames.
  ASSERT_TRUE(queue.wait_for_acks(ids.size(), 30s)) << queue.acks().size() << " acknowledged\n"
                                                    << p.stderr_text();
  std::vector<std::string> acked;
  for (const auto& a : queue.acks()) acked.push_back(a.message_id);
  EXPECT_EQ(acked, ids);
  EXPECT_EQ(queue.consumers().size(), 1u);
  EXPECT_EQ(p.count_lines("Maximum pings of 3 lost"), 0u);
  // The queue may see the last acknowledgement before the agent's line about it is written.
  test::eventually([&] { return p.count_lines("INFO: Sent ACK for message") >= ids.size(); }, 5s);
  EXPECT_EQ(p.count_lines("INFO: Sent ACK for message"), ids.size());
  EXPECT_EQ(p.count_lines("ERROR: A malformed message arrived."), 1u);
  EXPECT_TRUE(p.running());
}

}  // namespace
}  // namespace zorvane
