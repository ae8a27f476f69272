#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <thread>

#include "support/agent_process.h"
#include "support/eventually.h"
#include "support/fake_cloud.h"
#include "support/fake_queue.h"
#include "support/raw_http.h"
#include "support/silent_listener.h"
#include "support/test_ca.h"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using test::AgentProcess;
using test::eventually;
using test::FakeCloud;
using test::FakeQueue;
using test::TempDir;
using test::TestReply;

// Every agent serves its local page on a port of its own, so parallel tests never meet.
std::string config() {
  return "agent_id: agent-1\nagent_secret: system-secret-value\nhttp_port: " +
         std::to_string(test::free_tcp_port()) + "\n";
}
const std::string kTopic = FakeCloud::kDefaultChannel;

// The agent binary in a folder of its own, pointed at a fake cloud and a fake queue.
struct Agent {
  Agent(const FakeCloud& cloud, const FakeQueue& queue, std::string level = "info")
      : process((dir.write("config/default.yml", config()), dir.path()), {"start"},
                {{"ZORVANE_API_URL", cloud.base_url()},
                 {"ZORVANE_QUEUE_CONSUMER_URL", queue.consumer_base_url()},
                 {"SSL_CERT_FILE", test::TestCa::get().ca_file().string()},
                 {"LOG_FILTER_LEVEL", level}}) {}
  TempDir dir;
  AgentProcess process;
};

// The agent's own time stamp (whole seconds) of its first line that holds `needle`, or -1.
long stamp_of(const AgentProcess& p, const std::string& needle) {
  for (const auto& line : p.stderr_lines()) {
    std::tm tm{};
    if (line.find(needle) == std::string::npos) continue;
    if (std::sscanf(line.c_str(), "%d-%d-%dT%d:%d:%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6)
      return -1;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<long>(::timegm(&tm));
  }
  return -1;
}

TEST(CommandControlSystemTest, OnlineAtFirstTickConnectsAndAcknowledges) {
  FakeCloud cloud;
  FakeQueue queue;
  Agent agent(cloud, queue);
  auto& p = agent.process;
  const std::string online = "INFO: Transitioning from autonomous mode to online mode.";
  ASSERT_TRUE(p.wait_for_line(online, 30s)) << p.stderr_text();
  // Online at the first tick, not a period (4 s) later. Judged on the agent's own clock from its
  // first line, so that a slow process start on a busy machine does not count; with stamps in
  // whole seconds, a first tick a period late shows as 4 or more.
  const long started = stamp_of(p, "INFO: Agent version"), went_online = stamp_of(p, online);
  ASSERT_GE(started, 0) << p.stderr_text();
  EXPECT_LE(went_online - started, 3) << p.stderr_text();
  auto consumer = queue.wait_for_consumer(0, 10s);
  ASSERT_TRUE(consumer) << p.stderr_text();
  EXPECT_TRUE(p.wait_for_line("INFO: Websocket connection created successfully", 5s));
  EXPECT_EQ(p.count_lines("INFO: Reconnecting"), 1u);
  EXPECT_EQ(p.count_lines("INFO: Connecting to command and control channel agent-1-cc at " +
                          queue.consumer_base_url()),
            1u);
  EXPECT_EQ(consumer->topic, kTopic);
  EXPECT_EQ(consumer->subscription.size(), 10u);
  const auto& target = consumer->request.target;
  EXPECT_EQ(target.substr(target.find('?')),
            "?subscriptionType=Key_Shared&receiverQueueSize=50&token=cc-token%2B%2F%3D");

  auto overview = queue.publish(kTopic, R"({"type":"request:program-overview"})");
  auto unknown = queue.publish(kTopic, R"({"type":"Deploy:Advise","data":{}})");
  ASSERT_TRUE(queue.wait_for_acks(2, 15s)) << p.stderr_text();
  auto acks = queue.acks();
  EXPECT_EQ(acks[0].frame, R"({"ack":true,"messageId":")" + overview + R"("})");
  EXPECT_EQ(acks[1].frame, R"({"ack":true,"messageId":")" + unknown + R"("})");
  EXPECT_TRUE(p.wait_for_line("ERROR: A message with an unsupported type arrived.", 2s));
  // The line follows the send, which the queue may record first.
  EXPECT_TRUE(eventually([&] { return p.count_lines("INFO: Sent ACK for message") >= 2; }, 5s));
  EXPECT_EQ(p.count_lines("INFO: Sent ACK for message"), 2u);
  EXPECT_EQ(p.stderr_text().find("system-secret-value"), std::string::npos);
  EXPECT_TRUE(p.running());
}

TEST(CommandControlSystemTest, UnreachableCloudStaysAutonomous) {
  FakeQueue queue;
  test::ClosingListener cloud;  // takes each connection and drops it
  TempDir dir;
  dir.write("config/default.yml", config());
  AgentProcess p(dir.path(), {"start"},
                 {{"ZORVANE_API_URL", "https://" + cloud.host_port()},
                  {"ZORVANE_QUEUE_CONSUMER_URL", queue.consumer_base_url()},
                  {"SSL_CERT_FILE", test::TestCa::get().ca_file().string()}});
  ASSERT_TRUE(p.wait_for_line("Agent version 1.0.20", 5s));
  // Start-up asks for the channel grants and authorizes; the next online-state check comes
  // back 4 s later: the failed first one ended no task.
  ASSERT_TRUE(cloud.wait_for_connections(3, 15s)) << p.stderr_text();
  EXPECT_TRUE(p.running());
  EXPECT_EQ(p.count_lines("Transitioning"), 0u) << p.stderr_text();
  EXPECT_EQ(p.count_lines("Reconnecting"), 0u);
  EXPECT_EQ(queue.server().request_count(), 0u);
}

// Each fault against an agent of its own, all at once.
TEST(CommandControlSystemTest, AuthorizationFaultsAreFailuresNotFatal) {
  struct Case {
    const char* name;
    TestReply reply;
    std::string line;  // "" : the cloud's base URL is appended
  };
  std::vector<Case> cases = {
      {"401", TestReply::json(R"({"message":"Agent agent-1 is unknown"})", 401),
       "DEBUG: Error: Agent agent-1 is unknown"},
      {"500", TestReply::status_only(500),
       "DEBUG: Error: 500, ZVN-E10002 - Unhandled/unknown authentication error.. Dest: "},
      {"html", TestReply::text("<html><body>Bad gateway</body></html>"),
       "DEBUG: Error: the authorization response could not be decoded."},
      {"no vistrelTunnel",
       TestReply::json(R"({"commandAndControlChannel":{"channel":"c","token":"t"}})"),
       "DEBUG: Error: the authorization response could not be decoded."},
  };
  std::vector<std::unique_ptr<FakeCloud>> clouds;
  std::vector<std::unique_ptr<Agent>> agents;
  FakeQueue queue;
  for (auto& c : cases) {
    clouds.push_back(std::make_unique<FakeCloud>());
    clouds.back()->set_reply("POST", FakeCloud::kAuthenticate, c.reply);
    if (c.name == std::string("500")) c.line += clouds.back()->base_url();
    agents.push_back(std::make_unique<Agent>(*clouds.back(), queue, "debug"));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto& p = agents[i]->process;
    EXPECT_TRUE(eventually([&] { return p.count_lines(cases[i].line) >= 2; }, 12s))
        << cases[i].name << "\n"
        << p.stderr_text();
    EXPECT_TRUE(p.running()) << cases[i].name;
    EXPECT_EQ(p.count_lines("Transitioning"), 0u) << cases[i].name;
  }
  EXPECT_EQ(queue.server().request_count(), 0u);
  // Recovery: the same agent goes online once the cloud answers.
  clouds[1]->set_authorize_ok(kTopic, "cc-token+/=");
  EXPECT_TRUE(
      agents[1]->process.wait_for_line("Transitioning from autonomous mode to online mode.", 6s));
}

TEST(CommandControlSystemTest, FourPingsWithoutPongGetANewConnection) {
  FakeCloud cloud;
  FakeQueue queue;
  Agent agent(cloud, queue);
  auto& p = agent.process;
  auto first = queue.wait_for_consumer(0, 10s);
  ASSERT_TRUE(first) << p.stderr_text();
  auto first_session = first->session.lock();  // kept alive past its close
  ASSERT_TRUE(first_session);
  queue.set_auto_pong(false);
  ASSERT_TRUE(p.wait_for_line("INFO: Maximum pings of 3 lost", 25s)) << p.stderr_text();
  auto lost_at = std::chrono::steady_clock::now();
  queue.set_auto_pong(true);
  auto second = queue.wait_for_consumer(1, 6s);
  ASSERT_TRUE(second) << p.stderr_text();
  EXPECT_LT(std::chrono::steady_clock::now() - lost_at, 4500ms);
  EXPECT_NE(second->subscription, first->subscription);
  // Four pings went out unanswered on the first connection before it was given up.
  EXPECT_GE(first_session->pings_received().size(), 4u);
}

TEST(CommandControlSystemTest, RefusedQueueTokenIsRetriedTwoSecondsLater) {
  FakeCloud cloud;
  FakeQueue queue;
  queue.set_token(kTopic, "the-queue-wants-another-token");
  Agent agent(cloud, queue);
  auto& p = agent.process;
  const std::string refused = "ERROR: Could not create web socket connection: ";
  ASSERT_TRUE(p.wait_for_line(refused, 10s)) << p.stderr_text();
  auto first_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return p.count_lines(refused) >= 2; }, 8s)) << p.stderr_text();
  auto gap = std::chrono::steady_clock::now() - first_at;
  EXPECT_GE(gap, 1800ms);
  EXPECT_LT(gap, 6s);
  EXPECT_TRUE(queue.consumers().empty());
  EXPECT_TRUE(p.running());
}

// Remove-program commands are acknowledged too, so none keeps a delivery slot of the queue
// for ever. (Sixty of them against the window of 50 run in-process with faster rhythms:
// at the real ones the reader takes one frame every few seconds.)
TEST(CommandControlSystemTest, RemoveProgramCommandsAreAcknowledged) {
  FakeCloud cloud;
  FakeQueue queue;
  Agent agent(cloud, queue);
  auto& p = agent.process;
  ASSERT_TRUE(queue.wait_for_consumer(0, 10s)) << p.stderr_text();
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < 3; ++i) {
    ids.push_back(queue.publish(
        kTopic, R"({"type":"request:remove-program","data":{"programId":"no-such-program"}})"));
    ASSERT_TRUE(queue.wait_for_acks(i + 1, 20s)) << p.stderr_text();
  }
  ids.push_back(queue.publish(kTopic, "not json at all"));
  ASSERT_TRUE(queue.wait_for_acks(4, 20s)) << p.stderr_text();
  std::vector<std::string> acked;
  for (auto& a : queue.acks()) acked.push_back(a.message_id);
  EXPECT_EQ(acked, ids);
  EXPECT_TRUE(p.wait_for_line("ERROR: A malformed message arrived.", 2s));
  EXPECT_EQ(queue.consumers().size(), 1u);
}

}  // namespace
}  // namespace zorvane
