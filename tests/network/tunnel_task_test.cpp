#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <deque>
#include <functional>

#include "core/base64.h"
#include "core/log_targets.h"
#include "core/logging.h"
#include "core/task_group.h"
#include "network/tunnel.h"
#include "support/agent_process.h"
#include "support/eventually.h"
#include "support/fake_cloud.h"
#include "support/fake_queue.h"
#include "support/runtime.h"
#include "support/scoped_settings.h"
#include "support/silent_listener.h"
#include "support/test_ca.h"
#include "support/test_context.h"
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
  // take() hands out the current wait and then doubles it: after 32s the next would be 64s, which
  // the 60s ceiling cuts, and it stays there.
  for (int i = 0; i < 8; ++i) waits.push_back(short_duration(b.take()));
  EXPECT_EQ(waits, (std::vector<std::string>{"1s", "2s", "4s", "8s", "16s", "32s", "60s", "60s"}));
  b.reset();
  EXPECT_EQ(b.current(), 1s);
  EXPECT_EQ(short_duration(250ms), "250ms");
  // The megabyte figure is binary: 2000000 / 1048576 is about 1.9.
  EXPECT_EQ(large_frame_size(2'000'000), "2000000 bytes, 1.9MB");
}

// Ends in the agent_id that the fixture writes to its configuration; the two must change together.
constexpr const char* kConsumerTopic = "vistrel-requests-dev-7";
// Both tokens hold characters that percent-encoding would alter, so the tests notice if a token is
// not put into the URL exactly as received.
constexpr const char* kConsumerToken = "c+tok/=";
constexpr const char* kProducerToken = "p+tok/=";

// One published frame after decoding; context carries the id of the request being answered, which
// lets a test match replies that arrive out of order.
struct Reply {
  std::string context;
  TunnelResponse response;
};

// The tunnel task in-process against the fake cloud, the fake queue and a local service.
class TunnelTaskTest : public ::testing::Test {
 protected:
  TunnelTaskTest() {
    dir_.write("config/default.yml", "agent_id: dev-7\nagent_secret: s\n");
    ::setenv("SSL_CERT_FILE", test::TestCa::get().ca_file().c_str(), 1);
    authorize_ok();
    queue_.set_token(kConsumerTopic, kConsumerToken);
    queue_.set_token(kTunnelProducerTopic, kProducerToken);
    service_.on_http([](const TestRequest& r) { return TestReply::text("hi " + r.path()); });
  }
  ~TunnelTaskTest() override { stop(); }

  // Also called in the middle of a test, to let authorization succeed again after a scripted
  // failure.
  void authorize_ok() {
    cloud_.set_authorize_ok(FakeCloud::kDefaultChannel, FakeCloud::kDefaultToken, kConsumerToken,
                            kProducerToken);
  }

  // Shrinks the waits so that reconnecting takes milliseconds: the back-off runs 100, 200, 400,
  // then 800 ms.
  static TunnelOptions fast() {
    TunnelOptions o;
    o.autonomous_wait = 100ms;
    o.backoff_first = 100ms;
    o.backoff_max = 800ms;
    return o;
  }

  void start(TunnelOptions options = fast()) {
    tasks_.start(rt_.ioc.get_executor(), "tunnel", vistrel_tunnel_task(context_, mode_, options));
  }
  // Every task of the tunnel must be gone once this returns.
  void stop() {
    tasks_.cancel_all();
    rt_.run(tasks_.wait());
  }
  void set_mode(ConnectionMode m) { mode_sender_.send(PublishedMode{m, {}}); }

  // Builds the smallest request the tests need, a GET without a body; a test adds fields to the
  // returned object before serializing it.
  static boost::json::object request_message(const std::string& id, const std::string& base,
                                             const std::string& path) {
    boost::json::object m;
    m["type"] = "request";
    m["request_id"] = id;
    m["guid"] = "g-" + id;
    m["forward_url"] = base;
    m["method"] = "GET";
    m["path"] = path;
    m["headers"] = boost::json::object();
    return m;
  }

  // Returns the queue's message id, which the acknowledgement must repeat; it is not the request
  // id. An empty base means the fixture's own service.
  std::string publish_request(const std::string& id, const std::string& path,
                              std::string base = "") {
    if (base.empty()) base = service_.base_url();
    return queue_.publish(kConsumerTopic, boost::json::serialize(request_message(id, base, path)));
  }

  // Index counts published frames from the start of the test, in order of publication. The frame
  // is JSON whose payload is base64 of the response message, and the body inside that is base64
  // once more, which is why callers compare with an encoded text. A missing or unreadable frame
  // records a failure and yields an empty Reply.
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
  FakeCloud cloud_;
  FakeQueue queue_;
  AgentContextPtr context_ =
      test::make_context(Settings{.api_base_url = cloud_.base_url(),
                                  .queue_consumer_base_url = queue_.consumer_base_url(),
                                  .queue_producer_base_url = queue_.producer_base_url(),
                                  .config_path = test::config_in(dir_.path())});
  test::TestServer service_;
  WatchSender<PublishedMode> mode_sender_{
      make_watch(PublishedMode{ConnectionMode::Online, {}}).first};
  ConnectionModeReader mode_ = mode_sender_.subscribe();
  TaskGroup tasks_;
  log::Capture logs_;
};

TEST_F(TunnelTaskTest, ConnectsWithTheTokensAsReceivedAndForwardsConcurrently) {
  service_.on_http([](const TestRequest& r) {
    TestReply slow = TestReply::text("slow " + r.path());
    // Longer than the 1500 ms allowed below for both requests to arrive: if forwards ran one after
    // the other, the second would come only after 2 s.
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
  // Acknowledgements are compared as raw text and in publishing order, so any extra field or a
  // swap fails the test.
  EXPECT_EQ(acks[0].frame, R"({"messageId":")" + id1 + R"("})");
  EXPECT_EQ(acks[1].frame, R"({"messageId":")" + id2 + R"("})");
  // Both reach the service while the first is still being answered.
  EXPECT_TRUE(service_.wait_for_requests(2, 1500ms));

  // The two forwards may finish in either order, so replies are keyed by context; two entries
  // prove that each request got its own reply.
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
  // The envelope is valid JSON but its payload is not base64, so the failure occurs while
  // unwrapping.
  ASSERT_TRUE(queue_.send_raw(kConsumerTopic, R"({"messageId":"bad-1","payload":"%%%"})"));
  auto warned = [&] {
    for (auto& r : logs_.records())
      if (r.level == log::Level::Warn &&
          r.message.starts_with("Vistrel tunnel: failed to unwrap message: "))
        return true;
    return false;
  };
  ASSERT_TRUE(test::eventually(warned, 10s));
  // A "response" is acknowledged and dropped; the request after it is served.
  auto response_id = queue_.publish(
      kConsumerTopic, R"({"type":"response","request_id":"x","status":200,"headers":{}})");
  publish_request("r1", "/after");
  EXPECT_EQ(reply(0).response.body, base64::encode("hi /after"));
  // The acknowledgement goes out on the consumer socket and the reply on the producer's: the
  // reply may arrive first.
  ASSERT_TRUE(queue_.wait_for_acks(2, 10s));
  auto acks = queue_.acks();
  // Exactly two, the first being for the response message, shows that bad-1 was not acknowledged.
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].message_id, response_id);
  // One request at the service means the response message was not forwarded; one consumer means
  // the bad frame did not cause a reconnect.
  EXPECT_EQ(service_.request_count(), 1u);
  EXPECT_EQ(queue_.consumers().size(), 1u);
  EXPECT_FALSE(logs_.contains("Vistrel tunnel: consumer closed"));
}

TEST_F(TunnelTaskTest, ProducerCloseEndsTheWriterAndTheLoopReconnectsAfterTheFirstWait) {
  // Set before start() so that the first attempt already fails.
  cloud_.set_reply("POST", FakeCloud::kAuthenticate, TestReply::status_only(500));
  start();
  // Three failures raise the next wait well above 100 ms; otherwise the 100ms in the later
  // reconnect line would not prove a reset.
  ASSERT_TRUE(cloud_.wait_for(FakeCloud::kAuthenticate, 3, 10s));
  authorize_ok();
  ASSERT_TRUE(wait_line("Vistrel tunnel connected"));
  EXPECT_GE(logs_.count("Vistrel tunnel: auth failed, retrying..."), 3u);

  ASSERT_TRUE(queue_.wait_for_producer(0, 5s));
  queue_.close_producers(1000, "bye");
  ASSERT_TRUE(wait_line("Vistrel tunnel: producer connection lost, reconnecting"));
  EXPECT_TRUE(
      wait_line("Vistrel tunnel: producer received Close frame: code 1000, reason \"bye\"", 5s));
  // The writer, the loop and the back-off log from their own tasks: wait for each line.
  EXPECT_TRUE(wait_line("Vistrel tunnel: writer task exiting", 5s));
  // The wait grew while authorization failed; a connection resets it.
  EXPECT_TRUE(wait_line("Vistrel tunnel disconnected, reconnecting in 100ms...", 5s));
  // Index 1 is the second connection. Both sockets must be back before the request is published.
  ASSERT_TRUE(queue_.wait_for_consumer(1, 10s));
  ASSERT_TRUE(queue_.wait_for_producer(1, 10s));
  publish_request("r1", "/again");
  EXPECT_EQ(reply(0).response.body, base64::encode("hi /again"));
}

TEST_F(TunnelTaskTest, AProducerRefusingTheTokenClosesTheNewConsumerAndBacksOff) {
  // The cloud still hands out the old producer token, so the consumer connects and the producer is
  // refused.
  queue_.set_token(kTunnelProducerTopic, "another");
  start();
  // Session 0 is the consumer's, which is opened before the producer is tried; it must be closed
  // again when the producer fails.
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
  // That line needs both sockets, so a consumer alone must not produce it.
  EXPECT_FALSE(logs_.contains("Vistrel tunnel connected"));
}

TEST_F(TunnelTaskTest, WaitsWhileAutonomousAndKeepsAConnectionWhenTurningAutonomous) {
  set_mode(ConnectionMode::Autonomous);
  start();
  // The result is ignored because the next line checks the count. With a 100 ms wait, three lines
  // fit easily into the 4 s.
  test::eventually([&] { return logs_.count("Vistrel tunnel: autonomous mode, waiting...") >= 3; },
                   4s);
  EXPECT_GE(logs_.count("Vistrel tunnel: autonomous mode, waiting..."), 3u);
  EXPECT_EQ(cloud_.count(FakeCloud::kAuthenticate), 0u);

  set_mode(ConnectionMode::Online);
  ASSERT_TRUE(wait_line("Vistrel tunnel connected"));
  // The mode holds back new connections only: the open link must go on serving requests.
  set_mode(ConnectionMode::Autonomous);
  publish_request("r1", "/still");
  EXPECT_EQ(reply(0).response.body, base64::encode("hi /still"));
  EXPECT_EQ(queue_.consumers().size(), 1u);
  EXPECT_FALSE(logs_.contains("Vistrel tunnel disconnected, reconnecting in 100ms..."));
}

TEST_F(TunnelTaskTest, AnnouncesLargeFramesBeforeWritingThem) {
  // Encoding enlarges the body twice: 1200000 bytes become 1600000 in base64, and wrapping the
  // message as payload brings the frame above 2.1 million.
  service_.on_http([](const TestRequest&) { return TestReply::text(std::string(1'200'000, 'x')); });
  start();
  ASSERT_TRUE(wait_line("Vistrel tunnel connected"));
  publish_request("big", "/");
  auto r = reply(0);
  EXPECT_EQ(r.response.body, base64::encode(std::string(1'200'000, 'x')));
  // Measured on the frame the queue received, so the logged size must be that of the finished
  // frame, not of the body.
  auto size = queue_.published()[0].frame.size();
  EXPECT_TRUE(logs_.contains("Vistrel tunnel: writing large message to producer sink (" +
                             large_frame_size(size) + ")"));
}

TEST_F(TunnelTaskTest, StoppingEndsTheWriterAndRequestsStillUnderWay) {
  service_.on_http([](const TestRequest&) {
    TestReply never = TestReply::text("late");
    // Far longer than the test runs, so the forward can end only by being cancelled.
    never.delay = 120s;
    return never;
  });
  start();
  ASSERT_TRUE(wait_line("Vistrel tunnel connected"));
  publish_request("r1", "/hang");
  // Makes sure the forward is really in progress before stopping; otherwise the test could pass
  // without cancelling one.
  ASSERT_TRUE(service_.wait_for_requests(1, 10s));
  stop();
  EXPECT_EQ(tasks_.size(), 0u);
  EXPECT_TRUE(queue_.published().empty());
}

TEST_F(TunnelTaskTest, CredentialsQueriesAndBodiesStayOutOfTheLog) {
  start();
  ASSERT_TRUE(wait_line("Vistrel tunnel connected"));
  // The base ends in a slash and the path begins with one; the log line expected below has a
  // single slash and no query.
  auto m = request_message("r1", service_.base_url() + "/", "/items?token=query-secret");
  m["method"] = "POST";
  m["headers"] = {{"Authorization", "Bearer header-secret"}, {"Cookie", "sid=cookie-secret"}};
  m["body"] = base64::encode("body-secret");
  const std::string text = boost::json::serialize(m);
  queue_.publish(kConsumerTopic, text);
  EXPECT_EQ(reply(0).response.status, 200);
  ASSERT_EQ(service_.request_count(), 1u);
  // The secrets must still reach the service; only the log has to leave them out.
  EXPECT_EQ(service_.requests()[0].header("Cookie"), "sid=cookie-secret");

  const std::string payload = base64::encode(text);
  for (const auto& r : logs_.records()) {
    if (r.target != kTunnelTarget) continue;  // the fakes' own lines
    EXPECT_EQ(r.message.find("secret"), std::string::npos) << r.message;
    // A payload logged in its encoded form would not contain the word "secret", so its first 24
    // characters, which cover 18 bytes of the message, are searched for as well.
    EXPECT_EQ(r.message.find(payload.substr(0, 24)), std::string::npos) << r.message;
  }
  EXPECT_TRUE(logs_.contains("Vistrel tunnel: forwarding POST " + service_.base_url() +
                             "/items (request_id=r1)"));
  EXPECT_TRUE(logs_.contains("Vistrel tunnel: response 200 for request_id=r1"));
}

// A request body is decoded from its frame only into room of the budget: one too large is
// answered 503 without reaching the service, one that fits arrives whole, and both give
// their room back.
TEST_F(TunnelTaskTest, RequestBodiesFromTheQueueAreDecodedOnlyIntoTheBudget) {
  service_.on_http([](const TestRequest& r) { return TestReply::text(r.body); });
  auto options = fast();
  options.limits.memory_budget = 512 * 1024;
  start(options);
  ASSERT_TRUE(wait_line("Vistrel tunnel connected"));
  auto post = [&](const std::string& id, const std::string& body) {
    auto m = request_message(id, service_.base_url(), "/");
    m["method"] = "POST";
    m["body"] = base64::encode(body);
    queue_.publish(kConsumerTopic, boost::json::serialize(m));
  };
  std::string fits(100 * 1024, 'f');
  fits[7] = '\0';
  post("large", std::string(600 * 1024, 'l'));
  EXPECT_EQ(reply(0).response.status, 503);
  EXPECT_TRUE(logs_.contains(
      "Vistrel tunnel: request body of 614400 bytes does not fit the memory budget (524288 "
      "bytes) beside what is under way, sending 503 for large"));
  EXPECT_EQ(service_.request_count(), 0u);
  post("small", fits);
  auto small = reply(1);
  EXPECT_EQ(small.response.status, 200);
  EXPECT_EQ(small.response.body, base64::encode(fits));
}

// Waits for the agent's connection to `listener` and returns its descriptor (-1: none came).
int accept_within(const test::SilentListener& listener, int timeout_ms) {
  pollfd p{listener.fd(), POLLIN, 0};
  // Polling first bounds the wait, as accept4 on a blocking listener could hang. Both a timeout
  // (0) and an error (-1) end here. The caller owns the returned descriptor.
  if (::poll(&p, 1, timeout_ms) != 1) return -1;
  return ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
}

// True once the peer of `fd` has closed its end.
bool peer_closed(int fd) {
  char c;
  // Zero means end of stream. While request bytes are still buffered, each call consumes one and
  // returns false, so callers must repeat it until the close shows; -1 means nothing has arrived
  // yet.
  return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

TEST_F(TunnelTaskTest, AReconnectDropsTheForwardsOfTheOldLink) {
  test::SilentListener hanging;
  start();
  ASSERT_TRUE(wait_line("Vistrel tunnel connected"));
  // This listener accepts a connection but sends no answer, so the forward is still open when the
  // link is lost.
  publish_request("r1", "/hang", "http://" + hanging.host_port());
  int local = accept_within(hanging, 10000);
  ASSERT_GE(local, 0);
  ASSERT_TRUE(queue_.wait_for_producer(0, 5s));
  queue_.close_producers(1000, "bye");
  ASSERT_TRUE(wait_line("Vistrel tunnel: producer connection lost, reconnecting"));
  // Well before any deadline of the exchange itself.
  EXPECT_TRUE(test::eventually([&] { return peer_closed(local); }, 10s));
  ::close(local);
  ASSERT_TRUE(queue_.wait_for_producer(1, 10s));
  // r1 was dropped with the old link, so the first frame ever published must be the answer to r2.
  publish_request("r2", "/after");
  EXPECT_EQ(reply(0).response.body, base64::encode("hi /after"));
}

// However the consumer side ends a cycle, the requests it acknowledged are still answered on
// that cycle's producer, which lives on until they are.
TEST_F(TunnelTaskTest, ConsumerSideEndingsStillAnswerTheAcknowledgedRequests) {
  service_.on_http([](const TestRequest& r) {
    TestReply slow = TestReply::text("late " + r.path());
    slow.delay = 1500ms;
    return slow;
  });
  struct Case {
    std::string name;
    std::function<void(FakeQueue&)> end;
    std::string line;
  } cases[] = {
      {"close",
       [](FakeQueue& q) {
         for (auto& c : q.consumers())
           if (auto s = c.session.lock()) s->close(1000, "bye");
       },
       "Vistrel tunnel: consumer closed"},
      {"cut", [](FakeQueue& q) { q.cut_consumers(); },
       "Vistrel tunnel disconnected, reconnecting in 100ms..."},
  };
  start();
  std::size_t cycle = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(queue_.wait_for_producer(cycle, 10s));
    ASSERT_TRUE(queue_.wait_for_consumer(cycle, 10s));
    const std::string id = "r-" + c.name;
    publish_request(id, "/" + c.name);
    ASSERT_TRUE(queue_.wait_for_acks(cycle + 1, 10s));
    ASSERT_TRUE(service_.wait_for_requests(cycle + 1, 10s));
    log::Capture logs;
    c.end(queue_);
    ASSERT_TRUE(logs.wait_for(c.line, 10s));
    auto r = reply(cycle);
    EXPECT_EQ(r.context, id);
    EXPECT_EQ(r.response.status, 200);
    EXPECT_EQ(r.response.body, base64::encode("late /" + c.name));
    EXPECT_EQ(queue_.published().size(), cycle + 1);
    // The old cycle's writer ends with its last sender.
    EXPECT_TRUE(logs.wait_for("Vistrel tunnel: all writer senders dropped", 10s));
    ++cycle;
  }
}

// A producer connection that plays back a script of frames, then waits for ever.
class ScriptedSocket final : public net::WebSocket {
 public:
  explicit ScriptedSocket(std::vector<net::WsFrame> script)
      : script_(script.begin(), script.end()) {}

  // An exhausted script reports a timeout at once, without waiting for the given duration.
  awaitable<std::optional<net::WsFrame>> next_frame(std::chrono::milliseconds) override {
    if (script_.empty()) co_return std::nullopt;
    auto f = std::move(script_.front());
    script_.pop_front();
    co_return f;
  }
  awaitable<net::WsFrame> next_frame() override {
    if (script_.empty()) {
      asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await never.async_wait(asio::use_awaitable);
    }
    auto f = std::move(script_.front());
    script_.pop_front();
    co_return f;
  }
  // Sending succeeds every time, so the one failure the writer meets is the Error frame in the
  // script.
  awaitable<error_code> send_text(std::string) override { co_return error_code{}; }
  awaitable<error_code> send_binary(std::string) override { co_return error_code{}; }
  awaitable<error_code> send_ping(std::string) override { co_return error_code{}; }
  std::uint64_t take_pongs() override { return 0; }
  void close() override {}

 private:
  std::deque<net::WsFrame> script_;
};

TEST(TunnelWriterTest, AReadFailingRightAfterAPingIsTheFailedPong) {
  using Kind = net::WsFrame::Kind;
  // The Ping and the Error must be adjacent to count as a failed pong; in the second case a Text
  // frame lies between them, so the same error is reported as a read error. Both scripts end in an
  // Error, which ends the writer.
  struct Case {
    std::vector<net::WsFrame> script;
    std::string error_line;
  } cases[] = {
      {{{Kind::Ping, "p"}, {Kind::Error, "Broken pipe"}}, "Vistrel tunnel: Pong send failed"},
      {{{Kind::Ping, "p"}, {Kind::Text, "receipt"}, {Kind::Error, "Broken pipe"}},
       "Vistrel tunnel: producer read error: Broken pipe"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.error_line);
    log::Capture logs;
    // The sender is held but sends nothing, so the writer acts on the script alone.
    auto [sender, receiver] = make_producer_queue();
    // Starts as false; the writer must have turned it to true by the time it returns, which is how
    // others learn that the producer is gone.
    auto [lost_sender, lost] = make_watch(false);
    auto socket = std::make_shared<ScriptedSocket>(c.script);
    test::run(tunnel_writer_task(socket, std::move(receiver), std::move(lost_sender), 60s));
    std::vector<std::string> errors;
    for (auto& r : logs.records())
      if (r.level == log::Level::Error) errors.push_back(r.message);
    // Comparing the whole list also rules out a second error line for the same failure.
    EXPECT_EQ(errors, std::vector<std::string>{c.error_line});
    EXPECT_TRUE(logs.contains("Vistrel tunnel: writer task exiting"));
    EXPECT_TRUE(lost.get());
  }
}

// A producer that never answers a ping; its sixth ping cannot be sent.
class UnansweringSocket final : public net::WebSocket {
 public:
  awaitable<std::optional<net::WsFrame>> next_frame(std::chrono::milliseconds) override {
    co_return std::nullopt;
  }
  awaitable<net::WsFrame> next_frame() override {
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await never.async_wait(asio::use_awaitable);
    co_return net::WsFrame{};
  }
  awaitable<error_code> send_text(std::string) override { co_return error_code{}; }
  awaitable<error_code> send_binary(std::string) override { co_return error_code{}; }
  awaitable<error_code> send_ping(std::string) override {
    co_return ++pings == 6 ? asio::error::broken_pipe : error_code{};
  }
  std::uint64_t take_pongs() override { return 0; }
  void close() override {}

  int pings = 0;
};

// Unlike the command link and the program channels, the tunnel gives no peer up for
// unanswered pings: it pings on at its interval until a send fails.
TEST(TunnelWriterTest, UnansweredPingsGoOnUntilASendFails) {
  log::Capture logs;
  auto [sender, receiver] = make_producer_queue();
  auto [lost_sender, lost] = make_watch(false);
  auto socket = std::make_shared<UnansweringSocket>();
  test::run(tunnel_writer_task(socket, std::move(receiver), std::move(lost_sender), 20ms));
  EXPECT_EQ(socket->pings, 6);
  std::vector<std::string> errors;
  for (auto& r : logs.records())
    if (r.level == log::Level::Error) errors.push_back(r.message);
  EXPECT_EQ(errors, std::vector<std::string>{"Vistrel tunnel: producer ping send failed"});
  EXPECT_TRUE(lost.get());
}

TEST_F(TunnelTaskTest, AnEmptyAgentIdEndsTheTaskWithOneErrorLine) {
  dir_.write("config/default.yml", "agent_id: \"\"\nagent_secret: s\n");
  rt_.run(vistrel_tunnel_task(context_, mode_, fast()));
  std::vector<std::string> errors;
  for (auto& r : logs_.records())
    if (r.level == log::Level::Error) errors.push_back(r.message);
  EXPECT_EQ(errors,
            std::vector<std::string>{"Vistrel tunnel: no agent_id configured, not starting"});
  EXPECT_EQ(cloud_.count(FakeCloud::kAuthenticate), 0u);
}

}  // namespace
}  // namespace zorvane::network
