#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "control/command_control.h"
#include "core/logging.h"
#include "support/agent_process.h"
#include "support/eventually.h"
#include "support/fake_cloud.h"
#include "support/fake_queue.h"
#include "support/scoped_settings.h"
#include "support/silent_listener.h"
#include "support/test_context.h"

namespace zorvane::control {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::FakeCloud;
using test::FakeQueue;
using test::TestReply;

// The link's rhythms scaled down about twenty-fold: the same order of events, in seconds
// instead of minutes.
CommandControlTimings fast_timings() {
  CommandControlTimings t;
  t.online_check = 200ms;
  t.ping_period = 100ms;
  t.connect_pause = 50ms;
  t.program_state_period = 200ms;
  return t;
}

// A coroutine function, not a lambda: a lambda's captures die with the closure object.
awaitable<void> initialize(std::shared_ptr<CommandControl> cc) {
  auto op = cc->initialize();
  auto r = co_await std::move(op);
  EXPECT_TRUE(r);
}

// The whole link in-process against the fake cloud and queue.
class LinkTest : public ::testing::Test {
 protected:
  LinkTest() { dir_.write("config/default.yml", "agent_id: agent-1\nagent_secret: link-secret\n"); }

  // The link stops like any owner's tasks: every one of them ends and the loop threads run
  // out of work by themselves.
  ~LinkTest() override {
    if (cc_ != nullptr) {
      EXPECT_EQ(initialized_.wait_for(60s), std::future_status::ready);
      auto stopped = asio::co_spawn(*ioc_, cc_->stop(), asio::use_future);
      EXPECT_EQ(stopped.wait_for(60s), std::future_status::ready);
      for (auto& t : threads_) t.join();
    }
  }

  void start() {
    hooks_.get_latest_wireguard_config = [this]() -> awaitable<void> {
      ++wireguard_fetches_;
      co_return;
    };
    hooks_.send_local_program_state_to_cloud = [this]() -> awaitable<void> {
      ++state_pushes_;
      co_return;
    };
    ioc_ = std::make_unique<asio::io_context>();
    cc_ = std::make_shared<CommandControl>(
        CommandControl::create(test::make_context(settings_), hooks_, timings_));
    initialized_ = asio::co_spawn(*ioc_, initialize(cc_), asio::use_future);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_->run(); });
  }

  std::size_t count(const std::string& line) const { return capture_.count(line); }

  log::Capture capture_;
  test::TempDir dir_;
  FakeCloud cloud_;
  FakeQueue queue_;
  // What start() builds the link's context from.
  Settings settings_{.api_base_url = cloud_.base_url(),
                     .queue_consumer_base_url = queue_.consumer_base_url(),
                     .config_path = test::config_in(dir_.path())};
  CommandControlHooks hooks_;
  CommandControlTimings timings_ = fast_timings();
  std::atomic<int> wireguard_fetches_{0};
  std::atomic<int> state_pushes_{0};
  std::unique_ptr<asio::io_context> ioc_;
  std::shared_ptr<CommandControl> cc_;
  std::future<void> initialized_;
  std::vector<std::thread> threads_;
};

TEST_F(LinkTest, OnlineAtFirstTickThenConsumerWithTheRightUrl) {
  start();
  ASSERT_TRUE(capture_.wait_for("Transitioning from autonomous mode to online mode.", 5s));
  auto consumer = queue_.wait_for_consumer(0, 5s);
  ASSERT_TRUE(consumer);
  EXPECT_EQ(consumer->topic, FakeCloud::kDefaultChannel);
  EXPECT_EQ(consumer->subscription.size(), 10u);
  const std::string target = consumer->request.target;
  EXPECT_EQ(target.substr(target.find('?')),
            "?subscriptionType=Key_Shared&receiverQueueSize=50&token=cc-token%2B%2F%3D");
  EXPECT_EQ(consumer->request.header("Authorization"), std::nullopt);
  EXPECT_TRUE(capture_.wait_for("Websocket connection created successfully", 5s));
  EXPECT_EQ(count("Connecting to command and control channel agent-1-cc at " +
                  queue_.consumer_base_url()),
            1u);
  EXPECT_TRUE(eventually([&] { return wireguard_fetches_ == 1 && state_pushes_ >= 2; }, 5s));
  // Pongs keep coming, so the connection is kept through more pings than may go unanswered.
  auto session = consumer->session.lock();
  ASSERT_TRUE(session);
  ASSERT_TRUE(eventually([&] { return session->pings_received().size() >= 8; }, 5s));
  EXPECT_EQ(queue_.consumers().size(), 1u);
  EXPECT_EQ(count("Maximum pings of 3 lost"), 0u);
  EXPECT_EQ(count("Transitioning from autonomous mode to online mode."), 1u);
  EXPECT_EQ(wireguard_fetches_, 1);
}

// Frames the queue would count against its 50 delivery slots for ever if they were left
// unacknowledged; after 50 of them nothing else would arrive.
TEST_F(LinkTest, SixtyUnhandledFramesDoNotExhaustTheDeliveryWindow) {
  struct Case {
    const char* name;
    std::string payload;
    const char* line;  // logged once per frame
  };
  const Case cases[] = {
      {"remove-program", R"({"type":"request:remove-program","data":{"programId":"p1"}})",
       "Handler for request:remove-program is not available in this build."},
      {"not JSON", "this is not json", "A malformed message arrived."},
  };
  std::atomic<int> overviews{0};
  hooks_.handlers.program_overview = [&]() -> awaitable<void> {
    ++overviews;
    co_return;
  };
  start();
  ASSERT_TRUE(queue_.wait_for_consumer(0, 5s));
  std::size_t expected_acks = 0;
  for (const auto& c : cases) {
    // One at a time, each once the previous one was handled: a backlog would hold the
    // pongs back behind it and get the connection replaced, which is another matter.
    for (std::size_t i = 0; i < 60; ++i) {
      queue_.publish(FakeCloud::kDefaultChannel, c.payload);
      ASSERT_TRUE(eventually([&] { return count(c.line) == i + 1; }, 5s))
          << c.name << ": message " << i + 1 << " never arrived; acks " << queue_.acks().size();
    }
    int before = overviews;
    queue_.publish(FakeCloud::kDefaultChannel, R"({"type":"request:program-overview"})");
    EXPECT_TRUE(eventually([&] { return overviews == before + 1; }, 5s)) << c.name;
    expected_acks += 61;
    EXPECT_TRUE(queue_.wait_for_acks(expected_acks, 5s)) << c.name << ": " << queue_.acks().size();
  }
  EXPECT_EQ(overviews, 2);
  // Each acknowledgement names a delivered message, in delivery order.
  auto acks = queue_.acks();
  auto delivered = queue_.delivered();
  ASSERT_EQ(acks.size(), delivered.size());
  for (std::size_t i = 0; i < acks.size(); ++i) {
    EXPECT_EQ(acks[i].message_id, delivered[i]);
    EXPECT_EQ(acks[i].frame, R"({"ack":true,"messageId":")" + delivered[i] + R"("})");
  }
  EXPECT_EQ(queue_.consumers().size(), 1u);
}

TEST_F(LinkTest, FourPingsWithoutPongReplaceTheConnection) {
  start();
  auto first = queue_.wait_for_consumer(0, 5s);
  ASSERT_TRUE(first);
  auto first_session = first->session.lock();  // kept alive past its close
  ASSERT_TRUE(first_session);
  queue_.set_auto_pong(false);
  ASSERT_TRUE(capture_.wait_for("Maximum pings of 3 lost", 5s));
  queue_.set_auto_pong(true);
  auto second = queue_.wait_for_consumer(1, 5s);
  ASSERT_TRUE(second);
  EXPECT_NE(second->subscription, first->subscription);
  EXPECT_TRUE(first_session->wait_closed(5s));
  EXPECT_EQ(count("Maximum pings of 3 lost"), 1u);
}

TEST_F(LinkTest, ACutConnectionIsFoundByThePingsAndReplaced) {
  start();
  auto first = queue_.wait_for_consumer(0, 5s);
  ASSERT_TRUE(first);
  queue_.cut_consumers();
  auto second = queue_.wait_for_consumer(1, 5s);
  ASSERT_TRUE(second);
  EXPECT_NE(second->subscription, first->subscription);
  bool found = false;
  for (auto& m : capture_.messages()) {
    found = found || m.starts_with("Could not send a ping: ") || m == "Maximum pings of 3 lost";
  }
  EXPECT_TRUE(found);
  // The new connection carries commands again.
  auto id = queue_.publish(FakeCloud::kDefaultChannel, R"({"type":"unknown"})");
  ASSERT_TRUE(queue_.wait_for_acks(1, 5s));
  EXPECT_EQ(queue_.acks()[0].message_id, id);
}

TEST_F(LinkTest, RefusedTokenIsLoggedAndRetried) {
  queue_.set_token(FakeCloud::kDefaultChannel, "another-token");
  start();
  ASSERT_TRUE(eventually([&] { return queue_.server().request_count() >= 2; }, 5s));
  EXPECT_TRUE(queue_.consumers().empty());
  std::size_t refusals = 0;
  for (auto& m : capture_.messages()) {
    if (m.starts_with("Could not create web socket connection: ")) ++refusals;
  }
  EXPECT_GE(refusals, 1u);
  EXPECT_GE(count("Reconnecting"), 2u);
  // The token comes from each new authorization.
  queue_.set_token(FakeCloud::kDefaultChannel, FakeCloud::kDefaultToken);
  EXPECT_TRUE(queue_.wait_for_consumer(0, 5s));
}

TEST_F(LinkTest, ModeFollowsAuthorizationBothWays) {
  cloud_.set_reply("POST", FakeCloud::kAuthenticate, TestReply::status_only(500));
  start();
  ASSERT_TRUE(cloud_.wait_for(FakeCloud::kAuthenticate, 3, 5s));
  EXPECT_EQ(count("Transitioning from autonomous mode to online mode."), 0u);
  EXPECT_EQ(count("Reconnecting"), 0u);
  EXPECT_EQ(state_pushes_, 0);
  EXPECT_EQ(queue_.server().request_count(), 0u);

  cloud_.set_authorize_ok(FakeCloud::kDefaultChannel, FakeCloud::kDefaultToken);
  ASSERT_TRUE(capture_.wait_for("Transitioning from autonomous mode to online mode.", 5s));
  ASSERT_TRUE(queue_.wait_for_consumer(0, 5s));
  EXPECT_TRUE(eventually([&] { return state_pushes_ > 0; }, 5s));

  cloud_.set_reply("POST", FakeCloud::kAuthenticate, TestReply::status_only(500));
  ASSERT_TRUE(capture_.wait_for("Transitioning from online mode to autonomous mode.", 5s));
  // A push already under way may still land; none starts while three more online-state
  // checks (three push periods) find the cloud away.
  const auto checks = cloud_.count(FakeCloud::kAuthenticate);
  ASSERT_TRUE(cloud_.wait_for(FakeCloud::kAuthenticate, checks + 1, 5s));
  int pushes = state_pushes_;
  ASSERT_TRUE(cloud_.wait_for(FakeCloud::kAuthenticate, checks + 4, 5s));
  EXPECT_EQ(state_pushes_, pushes);
  EXPECT_EQ(count("Transitioning from online mode to autonomous mode."), 1u);

  cloud_.set_authorize_ok(FakeCloud::kDefaultChannel, FakeCloud::kDefaultToken);
  ASSERT_TRUE(eventually(
      [&] { return count("Transitioning from autonomous mode to online mode.") == 2; }, 5s));
  EXPECT_TRUE(eventually([&] { return wireguard_fetches_ == 2; }, 2s));
}

// While autonomous no command is read; one that arrived meanwhile is handled, once, on the
// return online, over the same connection.
TEST_F(LinkTest, ACommandSentWhileAutonomousWaitsForTheReturnOnline) {
  std::atomic<int> overviews{0};
  hooks_.handlers.program_overview = [&]() -> awaitable<void> {
    ++overviews;
    co_return;
  };
  start();
  ASSERT_TRUE(queue_.wait_for_consumer(0, 5s));
  cloud_.set_reply("POST", FakeCloud::kAuthenticate, TestReply::status_only(500));
  ASSERT_TRUE(capture_.wait_for("Transitioning from online mode to autonomous mode.", 5s));
  auto id = queue_.publish(FakeCloud::kDefaultChannel, R"({"type":"request:program-overview"})");
  const auto checks = cloud_.count(FakeCloud::kAuthenticate);
  ASSERT_TRUE(cloud_.wait_for(FakeCloud::kAuthenticate, checks + 3, 5s));
  EXPECT_EQ(overviews, 0);
  EXPECT_TRUE(queue_.acks().empty());

  cloud_.set_authorize_ok(FakeCloud::kDefaultChannel, FakeCloud::kDefaultToken);
  ASSERT_TRUE(queue_.wait_for_acks(1, 5s));
  EXPECT_EQ(queue_.acks()[0].message_id, id);
  EXPECT_EQ(overviews, 1);
  EXPECT_EQ(queue_.consumers().size(), 1u);
}

// The count is exact both ways: a Pong after three unanswered pings starts it afresh, and
// from there the fourth unanswered ping (not the third or fifth) drops the connection.
TEST_F(LinkTest, APongAfterThreePingsKeepsTheLinkAndFourUnansweredDropIt) {
  timings_.ping_period = 300ms;  // room to answer between two pings
  start();
  auto first = queue_.wait_for_consumer(0, 5s);
  ASSERT_TRUE(first);
  auto session = first->session.lock();
  ASSERT_TRUE(session);
  // Just after an answered ping, stop answering.
  auto seen = session->pings_received().size();
  ASSERT_TRUE(eventually([&] { return session->pings_received().size() > seen; }, 5s));
  session->set_auto_pong(false);
  const auto base = session->pings_received().size();
  ASSERT_TRUE(eventually([&] { return session->pings_received().size() >= base + 3; }, 5s));
  session->send_pong();
  ASSERT_TRUE(capture_.wait_for("Maximum pings of 3 lost", 10s));
  ASSERT_TRUE(session->wait_closed(5s));
  EXPECT_EQ(session->pings_received().size(), base + 3 + 4);
  EXPECT_EQ(count("Maximum pings of 3 lost"), 1u);
  EXPECT_TRUE(queue_.wait_for_consumer(1, 5s));
}

// A consumer endpoint that accepts TCP and never answers the TLS handshake: the attempt
// fails at the 30 s set-up limit instead of keeping the mode from changing for ever.
TEST_F(LinkTest, ASilentConsumerEndpointGivesUpAtTheLimitAndFreesTheMode) {
  test::SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  const std::string base =
      "wss://" + silent.host_port() + "/ws/v2/consumer/persistent/zorvane/agents";
  settings_.queue_consumer_base_url = base;
  start();
  ASSERT_TRUE(
      capture_.wait_for("Connecting to command and control channel agent-1-cc at " + base, 5s));
  // The cloud goes away while the attempt hangs: the mode can only change once it ends.
  cloud_.set_reply("POST", FakeCloud::kAuthenticate, TestReply::status_only(500));
  ASSERT_TRUE(capture_.wait_for("Could not create web socket connection: Timeout", 40s));
  ASSERT_TRUE(capture_.wait_for("Transitioning from online mode to autonomous mode.", 10s));
  EXPECT_EQ(cc_->mode().get().mode, ConnectionMode::Autonomous);
}

// A command in hand keeps the mode as it was, however long it takes: a failed authorization
// meanwhile lands once it ends, and until then neither the mode nor the program-state push
// moves. Readers of the mode get it at once all along.
TEST_F(LinkTest, AModeChangeFoundDuringACommandLandsWhenItEnds) {
  ChangeSignal release;
  std::atomic<int> overviews{0};
  hooks_.handlers.program_overview = [&]() -> awaitable<void> {
    ++overviews;
    auto wait = release.wait_past(0);
    co_await std::move(wait);
  };
  start();
  ASSERT_TRUE(queue_.wait_for_consumer(0, 5s));
  const auto mode = cc_->mode();
  ASSERT_EQ(mode.get().mode, ConnectionMode::Online);
  const auto since = mode.get().since;
  ASSERT_TRUE(since);
  queue_.publish(FakeCloud::kDefaultChannel, R"({"type":"request:program-overview"})");
  ASSERT_TRUE(eventually([&] { return overviews == 1; }, 5s));

  cloud_.set_reply("POST", FakeCloud::kAuthenticate, TestReply::status_only(500));
  const auto checks = cloud_.count(FakeCloud::kAuthenticate);
  ASSERT_TRUE(cloud_.wait_for(FakeCloud::kAuthenticate, checks + 1, 5s));
  const int pushes = state_pushes_;
  // Longer than two check and push periods: nothing moves while the command runs.
  EXPECT_FALSE(eventually([&] { return state_pushes_ != pushes; }, 600ms));
  EXPECT_EQ(count("Transitioning from online mode to autonomous mode."), 0u);
  EXPECT_EQ(mode.get().mode, ConnectionMode::Online);
  EXPECT_EQ(mode.get().since, since);
  EXPECT_TRUE(queue_.acks().empty());

  release.notify();
  ASSERT_TRUE(capture_.wait_for("Transitioning from online mode to autonomous mode.", 5s));
  EXPECT_TRUE(eventually([&] { return mode.get().mode == ConnectionMode::Autonomous; }, 5s));
  EXPECT_NE(mode.get().since, since);
  EXPECT_TRUE(queue_.wait_for_acks(1, 5s));
}

}  // namespace
}  // namespace zorvane::control
