#include "support/fake_queue.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/base64.h"
#include "net/websocket.h"
#include "queue/envelope.h"
#include "support/eventually.h"
#include "support/runtime.h"

namespace zorvane::queue {
namespace {

using namespace std::chrono_literals;
using test::FakeQueue;

using zorvane::test::run;

// Reads frames until `n` arrived or nothing came for `quiet`.
awaitable<std::vector<std::string>> read_frames(std::shared_ptr<net::WebSocket> ws, std::size_t n,
                                                std::chrono::milliseconds quiet) {
  std::vector<std::string> frames;
  while (frames.size() < n) {
    auto f = co_await ws->next_frame(quiet);
    if (!f || f->kind != net::WsFrame::Kind::Text) break;
    frames.push_back(f->data);
  }
  co_return frames;
}

// The consumer endpoint holds back deliveries beyond receiverQueueSize unacknowledged
// messages, as the real one does; the agent's acknowledgement rules are tested against it.
TEST(FakeQueueTest, FlowControlHoldsBackAtTheWindowAndResumesOnAck) {
  FakeQueue queue;
  for (int i = 0; i < 5; ++i) queue.publish("topic", "message " + std::to_string(i));
  auto url = queue.consumer_base_url() +
             "/topic/sub1?subscriptionType=Key_Shared&receiverQueueSize=3&token=cc-token%2B%2F%3D";
  auto body = [&]() -> awaitable<void> {
    auto ws = co_await net::ws_connect(url);
    EXPECT_TRUE(ws);
    if (!ws) co_return;
    auto first = co_await read_frames(*ws, 5, 500ms);
    EXPECT_EQ(first.size(), 3u);
    for (auto& f : first) {
      auto env = MessageEnvelope::parse(f);
      EXPECT_TRUE(env);
      auto v = boost::json::parse(f).as_object();
      std::vector<std::string> names;
      for (auto& m : v) names.emplace_back(m.key());
      EXPECT_EQ(names, (std::vector<std::string>{"messageId", "payload", "properties",
                                                 "publishTime", "redeliveryCount"}));
    }
    EXPECT_EQ(*MessageEnvelope::parse(first[0])->decode_payload(), "message 0");
    // One acknowledgement frees one slot.
    auto ack = (*ws)->send_text(ack_frame(MessageEnvelope::parse(first[0])->message_id));
    co_await std::move(ack);
    auto second = co_await read_frames(*ws, 5, 500ms);
    EXPECT_EQ(second.size(), 1u);
  };
  run(body());
  EXPECT_EQ(queue.acks().size(), 1u);
  EXPECT_EQ(queue.queued("topic"), 1u);
}

// As the real endpoint does, what a consumer connection was given and had not acknowledged
// when it ended goes to the next consumer first, in order, marked as redelivered; what it
// acknowledged does not come again.
TEST(FakeQueueTest, UnacknowledgedMessagesOfAnEndedConsumerGoToTheNextOne) {
  FakeQueue queue(FakeQueue::Options{.redeliver = true});
  for (int i = 0; i < 3; ++i) queue.publish("topic", "message " + std::to_string(i));
  auto url = queue.consumer_base_url() + "/topic/sub?receiverQueueSize=3&token=cc-token%2B%2F%3D";
  auto first = [&]() -> awaitable<void> {
    auto ws = co_await net::ws_connect(url);
    EXPECT_TRUE(ws);
    if (!ws) co_return;
    auto frames = co_await read_frames(*ws, 3, 2s);
    EXPECT_EQ(frames.size(), 3u);
    if (frames.empty()) co_return;
    auto ack = (*ws)->send_text(ack_frame(MessageEnvelope::parse(frames[0])->message_id));
    co_await std::move(ack);
    (*ws)->close();
  };
  run(first());
  ASSERT_TRUE(test::eventually([&] { return queue.queued("topic") == 2; }, 5s));
  queue.publish("topic", "message 3");  // after them

  std::vector<std::pair<std::string, std::int64_t>> second;  // payload, redeliveryCount
  auto next = [&]() -> awaitable<void> {
    auto ws = co_await net::ws_connect(url);
    EXPECT_TRUE(ws);
    if (!ws) co_return;
    auto frames = co_await read_frames(*ws, 4, 500ms);
    for (auto& f : frames) {
      second.emplace_back(*MessageEnvelope::parse(f)->decode_payload(),
                          boost::json::parse(f).at("redeliveryCount").as_int64());
    }
  };
  run(next());
  EXPECT_EQ(second, (std::vector<std::pair<std::string, std::int64_t>>{
                        {"message 1", 1}, {"message 2", 1}, {"message 3", 0}}));
}

TEST(FakeQueueTest, HandshakeRefusedWithAWrongOrMissingToken) {
  FakeQueue queue;
  for (const char* query : {"?token=wrong", "", "?token=cc-token%20%2F%3D"}) {
    auto url = queue.consumer_base_url() + "/topic/sub" + query;
    auto ws = run(net::ws_connect(url));
    EXPECT_FALSE(ws) << query;
  }
  EXPECT_TRUE(queue.consumers().empty());
}

}  // namespace
}  // namespace zorvane::queue
