#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>

#include "core/base64.h"
#include "core/logging.h"
#include "core/task_group.h"
#include "network/tunnel.h"
#include "support/agent_process.h"
#include "support/fake_cloud.h"
#include "support/fake_queue.h"
#include "support/runtime.h"
#include "support/test_ca.h"
#include "support/test_server.h"

namespace zorvane::network {
namespace {

using namespace std::chrono_literals;
using test::FakeCloud;
using test::FakeQueue;
using test::TestReply;
using test::TestRequest;
using ::testing::StartsWith;

TEST(TunnelBackoffTest, DoublesUpToTheCeilingAndResets) {
  Backoff b(1s, 60s);
  std::vector<std::string> waits;
  for (int i = 0; i < 8; ++i) waits.push_back(short_duration(b.take()));
  EXPECT_EQ(waits, (std::vector<std::string>{"1s", "2s", "4s", "8s", "16s", "32s", "60s", "60s"}));
  b.reset();
  EXPECT_EQ(b.current(), 1s);
  EXPECT_EQ(short_duration(250ms), "250ms");
  EXPECT_EQ(large_frame_size(2'000'000), "2000000 bytes, 1.9MB");
}

constexpr const char* kConsumerTopic = "vistrel-requests-dev-7";
constexpr const char* kConsumerToken = "c+tok/=";
constexpr const char* kProducerToken = "p+tok/=";

struct Reply {
  std::string context;
  TunnelResponse response;
};

// The tunnel task in-process against the fake cloud, the fake queue and a local service.
class TunnelTaskTest : public ::testing::Test {
 protected:
  TunnelTaskTest() : cd_(dir_.path()) {
    dir_.write("config/default.yml", "agent_id: dev-7\nagent_secret: s\n");
    ::setenv("ZORVANE_API_URL", cloud_.base_url().c_str(), 1);
    ::setenv("ZORVANE_QUEUE_CONSUMER_URL", queue_.consumer_base_url().c_str(), 1);
    ::setenv("ZORVANE_QUEUE_PRODUCER_URL", queue_.producer_base_url().c_str(), 1);
    ::setenv("SSL_CERT_FILE", test::TestCa::get().ca_file().c_str(), 1);
    authorize_ok();
    queue_.set_token(kConsumerTopic, kConsumerToken);
    queue_.set_token(kTunnelProducerTopic, kProducerToken);
    service_.on_http([](const TestRequest& r) { return TestReply::text("hi " + r.path()); });
  }
  ~TunnelTaskTest() override { stop(); }

  void authorize_ok() {
    cloud_.set_authorize_ok(FakeCloud::kDefaultChannel, FakeCloud::kDefaultToken, kConsumerToken,
                            kProducerToken);
  }

  static TunnelOptions fast() {
    TunnelOptions o;
    o.autonomous_wait = 100ms;
    o.backoff_first = 100ms;
    o.backoff_max = 800ms;
    return o;
  }

  void start() { tasks_.start(rt_.ioc.get_executor(), "tunnel", vistrel_tunnel_task(mode_, fast())); }
  // Every task of the tunnel must be gone once this returns.
  void stop() {
    tasks_.cancel_all();
    rt_.run(tasks_.wait());
  }
  void set_mode(ConnectionMode m) { rt_.run(mode_->set(m)); }

  std::string publish_request(const std::string& id, const std::string& path) {
    boost::json::object m;
    m["type"] = "request";
    m["request_id"] = id;
    m["guid"] = "g-" + id;
    m["forward_url"] = service_.base_url();
    m["method"] = "GET";
    m["path"] = path;
    m["headers"] = boost::json::object();
    return queue_.publish(kConsumerTopic, boost::json::serialize(m));
  }

  Reply reply(std::size_t index) {
    EXPECT_TRUE(queue_.wait_for_published(index + 1, 20s));
    auto published = queue_.published();
    if (published.size() <= index) return {};
    EXPECT_EQ(published[index].topic, kTunnelProducerTopic);
    auto frame = boost::json::parse(published[index].frame).as_object();
    auto json = base64::decode(std::string(frame.at("payload").as_string()));
    EXPECT_TRUE(json);
    if (!json) return {};
    auto message = parse_tunnel_message(*json);
    EXPECT_TRUE(message) << *json;
    if (!message) return {};
    return {std::string(frame.at("context").as_string()), std::get<TunnelResponse>(*message)};
  }

  bool wait_line(const std::string& line, std::chrono::milliseconds timeout = 20s) {
    return logs_.wait_for(line, timeout);
  }

  test::Runtime rt_;  // outlives everything the tunnel opened
  test::TempDir dir_;
  test::ScopedChdir cd_;
  FakeCloud cloud_;
  FakeQueue queue_;
  test::TestServer service_;
  ConnectionModeCell mode_ = std::make_shared<Locked<ConnectionMode>>(ConnectionMode::Online);
  TaskGroup tasks_;
  log::Capture logs_;
};

TEST_F(TunnelTaskTest, ConnectsWithTheTokensAsReceivedAndForwardsConcurrently) {
  service_.on_http([](const TestRequest& r) {
    TestReply slow = TestReply::text("slow " + r.path());
    slow.delay = 2s;
    return slow;
  });
  start();
  ASSERT_TRUE(wait_line("Vistrel tunnel connected"));
  auto consumer = queue_.wait_for_consumer(0, 1s);
  ASSERT_TRUE(consumer);
  EXPECT_EQ(consumer->request.target,
            "/ws/v2/consumer/persistent/zorvane/agents/vistrel-requests-dev-7/agent-dev-7"
            "?token=c+tok/=&subscriptionType=Failover");
  auto producer = queue_.wait_for_producer(0, 1s);
  ASSERT_TRUE(producer);
  EXPECT_EQ(producer->request.target,
            "/ws/v2/producer/persistent/zorvane/agents/vistrel-upstream?token=p+tok/=");
  EXPECT_TRUE(logs_.contains("Vistrel tunnel starting for agent_id=dev-7"));
  EXPECT_TRUE(logs_.contains(
      "Vistrel tunnel connecting consumer=vistrel-requests-dev-7 producer=vistrel-upstream"));

  auto id1 = publish_request("r1", "/a");
  auto id2 = publish_request("r2", "/b");
  ASSERT_TRUE(queue_.wait_for_acks(2, 10s));
  auto acks = queue_.acks();
  EXPECT_EQ(acks[0].frame, R"({"messageId":")" + id1 + R"("})");
  EXPECT_EQ(acks[1].frame, R"({"messageId":")" + id2 + R"("})");
  // Both reach the service while the first is still being answered.
  EXPECT_TRUE(service_.wait_for_requests(2, 1500ms));

  std::map<std::string, Reply> replies;
  for (std::size_t i = 0; i < 2; ++i) {
    auto r = reply(i);
    replies[r.context] = r;
  }
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies["r1"].response.status, 200);
  EXPECT_EQ(replies["r1"].response.body, base64::encode("slow /a"));
  EXPECT_EQ(replies["r2"].response.body, base64::encode("slow /b"));
}

TEST_F(TunnelTaskTest, SkipsUnreadableFramesWithoutAckAndKeepsTheConnection) {
  start();
  ASSERT_TRUE(wait_line("Vistrel tunnel connected"));
  ASSERT_TRUE(queue_.send_raw(kConsumerTopic, R"({"messageId":"bad-1","payload":"%%%"})"));
  auto warned = [&] {
    for (auto& r : logs_.records())
      if (r.level == log::Level::Warn &&
          r.message.starts_with("Vistrel tunnel: failed to unwrap message: "))
        return true;
    return false;
  };
  for (int i = 0; i < 200 && !warned(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(warned());
  // A "response" is acknowledged and dropped; the request after it is served.
  auto response_id = queue_.publish(
      kConsumerTopic, R"({"type":"response","request_id":"x","status":200,"headers":{}})");
  publish_request("r1", "/after");
  EXPECT_EQ(reply(0).response.body, base64::encode("hi /after"));
  auto acks = queue_.acks();
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].message_id, response_id);
  EXPECT_EQ(service_.request_count(), 1u);
  EXPECT_EQ(queue_.consumers().size(), 1u);
  EXPECT_FALSE(logs_.contains("Vistrel tunnel: consumer closed"));
}

TEST_F(TunnelTaskTest, ProducerCloseEndsTheWriterAndTheLoopReconnectsAfterTheFirstWait) {
  cloud_.set_reply("POST", FakeCloud::kAuthenticate, TestReply::status_only(500));
  start();
  ASSERT_TRUE(cloud_.wait_for(FakeCloud::kAuthenticate, 3, 10s));
  authorize_ok();
  ASSERT_TRUE(wait_line("Vistrel tunnel connected"));
  EXPECT_GE(logs_.count("Vistrel tunnel: auth failed, retrying..."), 3u);

  ASSERT_TRUE(queue_.wait_for_producer(0, 5s));
  queue_.close_producers(1000, "bye");
  ASSERT_TRUE(wait_line("Vistrel tunnel: producer connection lost, reconnecting"));
  EXPECT_TRUE(wait_line("Vistrel tunnel: producer received Close frame: code 1000, reason \"bye\"", 5s));
  // The writer, the loop and the back-off log from their own tasks: wait for each line.
  EXPECT_TRUE(wait_line("Vistrel tunnel: writer task exiting", 5s));
  // The wait grew while authorization failed; a connection resets it.
  EXPECT_TRUE(wait_line("Vistrel tunnel disconnected, reconnecting in 100ms...", 5s));
  ASSERT_TRUE(queue_.wait_for_consumer(1, 10s));
  ASSERT_TRUE(queue_.wait_for_producer(1, 10s));
  publish_request("r1", "/again");
  EXPECT_EQ(reply(0).response.body, base64::encode("hi /again"));
}

TEST_F(TunnelTaskTest, AProducerRefusingTheTokenClosesTheNewConsumerAndBacksOff) {
  queue_.set_token(kTunnelProducerTopic, "another");
  start();
  auto first = queue_.server().wait_for_ws_session(0, 10s);
  ASSERT_TRUE(first);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(first->wait_closed(5s));
  ASSERT_TRUE(queue_.wait_for_consumer(2, 10s));
  // Waits of 100 ms and 200 ms lie between the first attempt and the third.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  auto messages = logs_.messages();
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
    return m.starts_with("Vistrel tunnel: producer connect failed: HTTP error: 401");
  }));
  EXPECT_FALSE(logs_.contains("Vistrel tunnel connected"));
}

TEST_F(TunnelTaskTest, WaitsWhileAutonomousAndKeepsAConnectionWhenTurningAutonomous) {
  set_mode(ConnectionMode::Autonomous);
  start();
  for (int i = 0; i < 200 && logs_.count("Vistrel tunnel: autonomous mode, waiting...") < 3; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_GE(logs_.count("Vistrel tunnel: autonomous mode, waiting..."), 3u);
  EXPECT_EQ(cloud_.count(FakeCloud::kAuthenticate), 0u);

  set_mode(ConnectionMode::Online);
  ASSERT_TRUE(wait_line("Vistrel tunnel connected"));
  set_mode(ConnectionMode::Autonomous);
  publish_request("r1", "/still");
  EXPECT_EQ(reply(0).response.body, base64::encode("hi /still"));
  EXPECT_EQ(queue_.consumers().size(), 1u);
  EXPECT_FALSE(logs_.contains("Vistrel tunnel disconnected, reconnecting in 100ms..."));
}

TEST_F(TunnelTaskTest, AnnouncesLargeFramesBeforeWritingThem) {
  service_.on_http([](const TestRequest&) { return TestReply::text(std::string(1'200'000, 'x')); });
  start();
  ASSERT_TRUE(wait_line("Vistrel tunnel connected"));
  publish_request("big", "/");
  auto r = reply(0);
  EXPECT_EQ(r.response.body, base64::encode(std::string(1'200'000, 'x')));
  auto size = queue_.published()[0].frame.size();
  EXPECT_TRUE(logs_.contains("Vistrel tunnel: writing large message to producer sink (" +
                             large_frame_size(size) + ")"));
}

TEST_F(TunnelTaskTest, StoppingEndsTheWriterAndRequestsStillUnderWay) {
  service_.on_http([](const TestRequest&) {
    TestReply never = TestReply::text("late");
    never.delay = 120s;
    return never;
  });
  start();
  ASSERT_TRUE(wait_line("Vistrel tunnel connected"));
  publish_request("r1", "/hang");
  ASSERT_TRUE(service_.wait_for_requests(1, 10s));
  stop();
  EXPECT_EQ(tasks_.size(), 0u);
  EXPECT_TRUE(queue_.published().empty());
}

TEST_F(TunnelTaskTest, AnEmptyAgentIdEndsTheTaskWithOneErrorLine) {
  dir_.write("config/default.yml", "agent_id: \"\"\nagent_secret: s\n");
  rt_.run(vistrel_tunnel_task(mode_, fast()));
  std::vector<std::string> errors;
  for (auto& r : logs_.records())
    if (r.level == log::Level::Error) errors.push_back(r.message);
  EXPECT_EQ(errors, std::vector<std::string>{"Vistrel tunnel: no agent_id configured, not starting"});
  EXPECT_EQ(cloud_.count(FakeCloud::kAuthenticate), 0u);
}

}  // namespace
}  // namespace zorvane::network
