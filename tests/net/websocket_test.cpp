#include "net/websocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/driven_websocket.h"
#include "support/eventually.h"
#include "support/runtime.h"
#include "support/silent_listener.h"
#include "support/test_server.h"

namespace zorvane::net {
namespace {

using namespace std::chrono_literals;
using test::Runtime;
using test::TestCa;
using test::TestReply;
using test::TestRequest;
using test::TestServer;
using test::WsSession;
using Kind = WsFrame::Kind;
using Clock = std::chrono::steady_clock;

// Gives null after recording the failure, so callers assert on the pointer before they use it.
std::shared_ptr<WebSocket> connect(Runtime& rt, const std::string& url, WsConnectOptions o = {}) {
  auto r = rt.run(ws_connect(url, o));
  if (!r) {
    ADD_FAILURE() << "connect failed: " << r.error();
    return nullptr;
  }
  return *r;
}

std::optional<WsFrame> next(Runtime& rt, WebSocket& ws, std::chrono::milliseconds window = 3s) {
  return rt.run(ws.next_frame(window));
}

// Skips control frames the test does not look at.
std::optional<WsFrame> next_of(Runtime& rt, WebSocket& ws, Kind kind) {
  std::optional<WsFrame> f;
  // The predicate stores every frame it takes in f and goes on until one fits, for up to 5 s.
  // Error and End stop the search too, since nothing useful follows them, so callers still have to
  // check the kind.
  const bool found = zorvane::test::eventually(
      [&] {
        f = next(rt, ws, 1s);
        return f && (f->kind == kind || f->kind == Kind::Error || f->kind == Kind::End);
      },
      5s, 0ms);
  // When time runs out, f may hold a skipped frame of another kind, so it is not returned.
  return found ? f : std::nullopt;
}

// An echo server over TLS with the test CA, like the queue endpoints.
struct EchoServer {
  TestServer server{{.tls = true}};
  EchoServer() {
    server.on_websocket("/ws/", [](std::shared_ptr<WsSession> s) {
      // The short read window makes the loop look at is_open() about ten times a second, so the
      // handler ends soon after the connection does.
      while (s->is_open()) {
        if (auto m = s->read(100ms)) {
          if (m->binary) {
            s->send_binary(m->data);
          } else {
            s->send_text(m->data);
          }
        }
      }
    });
  }
};

// Texts at the edges of each length encoding, and of the longest text the socket frames
// itself, arrive whole, alone and in lists, over TLS and plain TCP.
TEST(WebSocketTest, TextsOfEveryLengthEncodingRoundTrip) {
  const std::vector<std::size_t> lengths{0,    1,    125,   126,   127,  4095,
                                         4096, 4097, 65535, 65536, 70000};
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    Runtime rt;
    TestServer server{{.tls = tls}};
    server.on_websocket("/ws/", [](std::shared_ptr<WsSession> s) {
      while (s->is_open())
        if (auto m = s->read(100ms)) s->send_text(m->data);
    });
    auto ws = connect(rt, server.ws_base_url() + "/ws/");
    ASSERT_TRUE(ws);
    std::vector<std::string> texts;
    for (std::size_t n : lengths) {
      std::string text(n, 'a');
      for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + (i * 7 + n) % 26);
      texts.push_back(text);
    }
    for (const auto& text : texts) EXPECT_FALSE(rt.run(ws->send_text(text)));
    EXPECT_FALSE(rt.run(ws->send_texts(texts)));
    for (int round = 0; round < 2; ++round) {
      for (const auto& text : texts) {
        auto f = next_of(rt, *ws, Kind::Text);
        ASSERT_TRUE(f);
        ASSERT_EQ(f->kind, Kind::Text) << f->data;
        EXPECT_EQ(f->data, text) << "length " << text.size() << ", round " << round;
      }
    }
  }
}

TEST(WebSocketTest, TextAndBinaryRoundTripOverTls) {
  Runtime rt;
  EchoServer echo;
  auto ws = connect(rt, echo.server.ws_base_url() + "/ws/v2/consumer/t?token=a%2Bb%2F");
  ASSERT_TRUE(ws);
  EXPECT_FALSE(rt.run(ws->send_text("hello")));
  auto f = next(rt, *ws);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, Kind::Text);
  EXPECT_EQ(f->data, "hello");

  // The length is given because the text starts with a zero byte, where a plain C string would
  // end.
  std::string bytes("\x00\x01\xff", 3);
  EXPECT_FALSE(rt.run(ws->send_binary(bytes)));
  f = next(rt, *ws);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, Kind::Binary);
  EXPECT_EQ(f->data, bytes);

  // A large message crosses several TLS records and frames.
  std::string big(300 * 1024, 'q');
  // 300 KiB is 307200 bytes and a TLS record carries at most 16384 bytes of plain text, so this
  // takes at least 19 records each way.
  EXPECT_FALSE(rt.run(ws->send_text(big)));
  f = next(rt, *ws);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data.size(), big.size());
}

TEST(WebSocketTest, HandshakeCarriesNoHeadersOfOurOwn) {
  Runtime rt;
  EchoServer echo;
  auto ws = connect(rt, echo.server.ws_base_url() + "/ws/v2/consumer/a/b?token=a%2Bb%2F&n=1");
  ASSERT_TRUE(ws);
  auto seen = echo.server.requests().at(0);
  EXPECT_TRUE(seen.websocket);
  EXPECT_EQ(seen.target, "/ws/v2/consumer/a/b?token=a%2Bb%2F&n=1");
  // The target above keeps its escapes as sent, while query_param gives the decoded value: %2B is
  // a plus sign and %2F a slash.
  EXPECT_EQ(seen.query_param("token"), "a+b/");
  std::vector<std::string> names;
  for (const auto& [k, v] : seen.headers) {
    std::string lower = k;
    // tolower is undefined for negative values, and a plain char may be negative, hence the cast
    // through unsigned char.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.push_back(lower);
  }
  // Sorting makes the comparison independent of the order the headers were sent in. The list is
  // compared whole, so one additional header fails the test.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"connection", "host", "sec-websocket-key",
                                             "sec-websocket-version", "upgrade"}));
}

using DrivenWebSocket = test::DrivenWebSocketTest;

TEST_F(DrivenWebSocket, PingsAndPongsAreReportedAndAnswered) {
  // The server pings: the client reports it and answers by itself.
  session_->send_ping("srv");
  auto f = next(rt_, *ws_);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, Kind::Ping);
  EXPECT_EQ(f->data, "srv");
  // The ping frame may reach the test before the client's pong reaches the server, so the pong is
  // waited for.
  EXPECT_TRUE(zorvane::test::eventually([&] { return !session_->pongs_received().empty(); }, 5s));
  EXPECT_EQ(session_->pongs_received(), std::vector<std::string>{"srv"});

  // The client pings (empty payload, like the keep-alive): the server's pong is a frame.
  EXPECT_FALSE(rt_.run(ws_->send_ping()));
  f = next(rt_, *ws_);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, Kind::Pong);
  EXPECT_EQ(f->data, "");
  // No wait is needed here: the pong just read shows that the server has handled the ping.
  EXPECT_EQ(session_->pings_received(), std::vector<std::string>{""});

  // With automatic pongs off, a ping stays unanswered. The server handles frames in order:
  // once it has read the text sent after the ping, a pong would already be queued ahead of
  // its reply.
  session_->set_auto_pong(false);
  EXPECT_FALSE(rt_.run(ws_->send_ping("x")));
  EXPECT_FALSE(rt_.run(ws_->send_text("after the ping")));
  // Waits until the server has read the text, and with it has passed the ping sent before.
  ASSERT_TRUE(session_->read(5s));
  session_->send_text("reply");
  f = next(rt_, *ws_);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, Kind::Text);
  EXPECT_EQ(f->data, "reply");
  // The empty ping from before and "x": the second one did arrive, it only stayed unanswered.
  EXPECT_EQ(session_->pings_received().size(), 2u);
}

TEST_F(DrivenWebSocket, PongsAreCountedAheadOfTheFramesQueuedBeforeThem) {
  for (int i = 0; i < 5; ++i) session_->send_text("m" + std::to_string(i));
  EXPECT_EQ(ws_->take_pongs(), 0u);
  EXPECT_FALSE(rt_.run(ws_->send_ping()));
  std::uint64_t pongs = 0;
  // take_pongs resets the count as it reads it, so the predicate has to keep the value; a second
  // call after success would give 0.
  EXPECT_TRUE(zorvane::test::eventually([&] { return (pongs = ws_->take_pongs()) != 0; }, 5s));
  EXPECT_EQ(pongs, 1u);
  EXPECT_EQ(ws_->take_pongs(), 0u);  // taken once
  // The frames stay in arrival order, the pong after them.
  for (int i = 0; i < 5; ++i) {
    auto f = next(rt_, *ws_);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->data, "m" + std::to_string(i));
  }
  // Counting the pong did not consume it: it still comes out as a frame in its place.
  auto f = next(rt_, *ws_);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, Kind::Pong);
}

TEST_F(DrivenWebSocket, APingFloodIsAnsweredButHeldInBoundedMemory) {
  constexpr int kFlood = 3000;
  // Nothing calls next_frame during the flood, so the client has to answer the pings without a
  // reader taking frames.
  for (int i = 0; i < kFlood; ++i) session_->send_ping("p");
  session_->send_text("after the flood");
  EXPECT_TRUE(
      zorvane::test::eventually([&] { return session_->pongs_received().size() >= kFlood; }, 20s));
  // The wait above ends at 3000 or more; this also rules out a pong too many.
  EXPECT_EQ(session_->pongs_received().size(), static_cast<std::size_t>(kFlood));
  // The text went after every ping: once it is read, every ping the client kept is counted.
  std::size_t pings = 0;
  std::optional<WsFrame> text;
  // The loop ends at the text, or when a whole window of 3 s brings no frame.
  while (auto f = next(rt_, *ws_)) {
    if (f->kind == Kind::Ping) ++pings;
    if (f->kind == Kind::Text) {
      text = f;
      break;
    }
  }
  EXPECT_GT(pings, 0u);
  EXPECT_LE(pings, 256u);  // the queue's capacity, not the flood
  ASSERT_TRUE(text);
  EXPECT_EQ(text->data, "after the flood");  // messages are never dropped
}

// Messages the taker has not reached are bounded in bytes: past the window the socket reads
// no further (so a ping behind them waits unanswered), and reads on as they are taken.
TEST(WebSocketTest, ReadsAheadOnlyWithinTheByteWindow) {
  Runtime rt;
  TestServer server;
  server.on_websocket("/", [](std::shared_ptr<WsSession>) {});
  WsConnectOptions options;
  options.max_queued_bytes = 64 * 1024;
  auto ws = connect(rt, server.ws_base_url() + "/", options);
  ASSERT_TRUE(ws);
  auto session = server.wait_for_ws_session(0, 5s);
  ASSERT_TRUE(session);
  constexpr int kMessages = 8;
  for (int i = 0; i < kMessages; ++i) session->send_text(std::string(64 * 1024, 'a' + i));
  session->send_ping("behind");
  EXPECT_FALSE(
      zorvane::test::eventually([&] { return !session->pongs_received().empty(); }, 300ms));
  for (int i = 0; i < kMessages; ++i) {
    auto f = next_of(rt, *ws, Kind::Text);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->data, std::string(64 * 1024, 'a' + i));
  }
  EXPECT_TRUE(zorvane::test::eventually([&] { return !session->pongs_received().empty(); }, 5s));
}

// A taker that counts what it took holds the socket back until it hands the bytes back.
TEST(WebSocketTest, TakenMessagesCountAgainstTheWindowUntilReleased) {
  Runtime rt;
  TestServer server;
  server.on_websocket("/", [](std::shared_ptr<WsSession>) {});
  WsConnectOptions options;
  options.max_queued_bytes = 64 * 1024;
  options.count_taken_messages = true;
  auto ws = connect(rt, server.ws_base_url() + "/", options);
  ASSERT_TRUE(ws);
  auto session = server.wait_for_ws_session(0, 5s);
  ASSERT_TRUE(session);
  session->send_text(std::string(64 * 1024, 'a'));
  session->send_ping("behind");
  auto f = next_of(rt, *ws, Kind::Text);
  ASSERT_TRUE(f);
  EXPECT_FALSE(
      zorvane::test::eventually([&] { return !session->pongs_received().empty(); }, 300ms));
  ws->release_taken(f->data.size());
  EXPECT_TRUE(zorvane::test::eventually([&] { return !session->pongs_received().empty(); }, 5s));
}

TEST(WebSocketTest, ASilentPeerFailsTheSetUpAtTheLimit) {
  Runtime rt;
  test::SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  for (const char* scheme : {"wss", "ws"}) {  // TLS handshake, then the opening handshake
    SCOPED_TRACE(scheme);
    WsConnectOptions options;
    options.setup_timeout = 400ms;
    auto start = Clock::now();
    auto url = std::string(scheme) + "://" + silent.host_port() + "/";
    auto r = rt.run(ws_connect(url, options));
    auto took = Clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Timeout");
    // 10 ms of tolerance below the limit of 400 ms; the upper bound only has to show that the
    // set-up does not hang.
    EXPECT_GE(took, 390ms);
    EXPECT_LT(took, 5s);
  }
}

TEST_F(DrivenWebSocket, SilenceGivesNothingWithinTheWindow) {
  auto start = Clock::now();
  auto f = next(rt_, *ws_, 50ms);
  auto took = Clock::now() - start;
  EXPECT_FALSE(f.has_value());
  EXPECT_GE(took, 45ms);
  EXPECT_LT(took, 1s);

  // A frame that arrives after a window expired is not lost.
  session_->send_text("late");
  f = next(rt_, *ws_);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data, "late");
}

TEST(WebSocketTest, ServerCloseGivesCloseThenEndForEver) {
  Runtime rt;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    TestServer server({.tls = tls});
    server.on_websocket("/", [](std::shared_ptr<WsSession> s) {
      s->send_text("bye soon");
      s->close(1000, "done");
    });
    auto ws = connect(rt, server.ws_base_url() + "/");
    ASSERT_TRUE(ws);
    auto f = next(rt, *ws);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, Kind::Text);
    f = next(rt, *ws);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, Kind::Close);
    // End is a lasting state, not a frame that is used up: repeated reads keep giving it.
    for (int i = 0; i < 3; ++i) {
      f = next(rt, *ws);
      ASSERT_TRUE(f);
      EXPECT_EQ(f->kind, Kind::End) << f->data;
    }
    // Without a window next_frame returns a frame rather than an optional, so it has to give End
    // at once here instead of waiting for more.
    EXPECT_EQ(rt.run(ws->next_frame()).kind, Kind::End);
    auto session = server.wait_for_ws_session(0, 1s);
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->wait_closed(5s));
    EXPECT_EQ(session->close_code_received(), 1000);  // the client answered the close
  }
}

TEST(WebSocketTest, CutConnectionIsAnErrorAndSendsFail) {
  Runtime rt;
  TestServer server;
  server.on_websocket("/", [](std::shared_ptr<WsSession> s) { s->cut(); });
  auto ws = connect(rt, server.ws_base_url() + "/");
  ASSERT_TRUE(ws);
  auto f = next_of(rt, *ws, Kind::Error);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, Kind::Error);
  EXPECT_FALSE(f->data.empty());
  // An error code that is set counts as true: this send has to fail.
  EXPECT_TRUE(rt.run(ws->send_ping()));  // the keep-alive notices the dead connection
  // After a cut the connection stays in Error, where an orderly close ends in End.
  EXPECT_EQ(next(rt, *ws)->kind, Kind::Error);
}

TEST_F(DrivenWebSocket, LocalCloseDropsTheConnectionWithoutHandshake) {
  ws_->close();
  EXPECT_TRUE(session_->wait_closed(5s));
  // No close code reached the server, so the connection ended without a close frame.
  EXPECT_FALSE(session_->close_code_received().has_value());
  auto f = next(rt_, *ws_);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, Kind::End);
  EXPECT_TRUE(rt_.run(ws_->send_text("after close")));

  // Dropping the last handle also drops the connection.
  auto ws2 = connect(rt_, url());
  // Sessions are numbered from 0 and the fixture's own connection took that number, so this one is
  // 1.
  auto session2 = server_.wait_for_ws_session(1, 5s);
  ASSERT_TRUE(session2);
  ws2.reset();
  EXPECT_TRUE(session2->wait_closed(5s));
}

TEST(WebSocketTest, MessageOverTheLimitIsAnError) {
  Runtime rt;
  TestServer server;
  server.on_websocket("/", [](std::shared_ptr<WsSession> s) {
    s->send_text(std::string(1024, 'a'));
    s->send_text(std::string(1025, 'b'));
  });
  // The limit is inclusive: the message of 1024 bytes passes and the one of 1025 bytes fails.
  auto ws = connect(rt, server.ws_base_url() + "/", WsConnectOptions{.max_message_size = 1024});
  ASSERT_TRUE(ws);
  auto f = next(rt, *ws);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, Kind::Text);
  EXPECT_EQ(f->data.size(), 1024u);
  f = next_of(rt, *ws, Kind::Error);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, Kind::Error);
  EXPECT_NE(f->data.find("limit"), std::string::npos) << f->data;
}

TEST(WebSocketTest, ConnectFailuresHaveReadableTexts) {
  Runtime rt;
  TestServer server;
  server.on_websocket(
      "/", [](std::shared_ptr<WsSession>) {},
      [](const TestRequest& r) -> std::optional<TestReply> {
        // No reply from this check lets the handshake go on; a reply is sent in its place and
        // refuses the connection.
        if (r.query_param("token") == "good") return std::nullopt;
        return TestReply::text("unauthorized", 401);
      });
  auto refused = rt.run(ws_connect(server.ws_base_url() + "/?token=bad"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("401"), std::string::npos) << refused.error();
  EXPECT_TRUE(rt.run(ws_connect(server.ws_base_url() + "/?token=good")));

  TestServer untrusted({.tls = true, .certificate = TestCa::untrusted_server()});
  untrusted.on_websocket("/", [](std::shared_ptr<WsSession>) {});
  auto bad_cert = rt.run(ws_connect(untrusted.ws_base_url() + "/"));
  ASSERT_FALSE(bad_cert);
  EXPECT_NE(bad_cert.error().find("certificate verify failed"), std::string::npos)
      << bad_cert.error();

  auto bad_url = rt.run(ws_connect("not a url"));
  ASSERT_FALSE(bad_url);
  EXPECT_FALSE(bad_url.error().empty());
}

// A list of texts goes out in one write: each must still arrive as its own frame, in order,
// also while the peer pings and the client's automatic pongs are written in between.
TEST(WebSocketTest, TextListArrivesFrameByFrameWhileThePeerPings) {
  Runtime rt;
  // Declared before the server: its session thread uses them until the server is gone.
  std::mutex mutex;
  std::vector<std::string> received;
  std::atomic<int> pings{0};
  TestServer server{{.tls = true}};
  server.on_websocket("/", [&](std::shared_ptr<WsSession> s) {
    while (s->is_open()) {
      // One ping goes out per round, and a round waits at most 2 ms for a text, so pings and their
      // pongs keep mixing with the batches.
      s->send_ping(std::to_string(pings++));
      if (auto m = s->read(2ms)) {
        std::lock_guard l(mutex);
        received.push_back(m->data);
      }
    }
  });
  auto ws = connect(rt, server.ws_base_url() + "/");
  ASSERT_TRUE(ws);
  std::vector<std::string> sent;
  for (int batch = 0; batch < 5; ++batch) {
    std::vector<std::string> texts;
    for (int i = 0; i < 120; ++i) {
      // Some longer than the client's write buffer, so one frame takes several writes.
      std::size_t pad = i % 40 == 0 ? 9000 : static_cast<std::size_t>(i);
      // The batch and index at the front make each text unique, so a swapped or lost frame shows
      // up. In each batch the indexes 0, 40 and 80 get 9000 bytes of padding, the others between 1
      // and 119.
      texts.push_back(std::to_string(batch) + "/" + std::to_string(i) + std::string(pad, 'x'));
    }
    sent.insert(sent.end(), texts.begin(), texts.end());
    EXPECT_FALSE(rt.run(ws->send_texts(std::move(texts))));
  }
  // The result is not looked at: if the 600 texts do not all arrive in time, the size check below
  // fails and shows both numbers.
  zorvane::test::eventually(
      [&] {
        std::lock_guard l(mutex);
        return received.size() >= sent.size();
      },
      10s);
  // Held to the end of the test, because received is read without copying it. It is declared after
  // the server and so released before the server's destructor runs; otherwise a session thread
  // waiting for the mutex could not finish.
  std::lock_guard l(mutex);
  ASSERT_EQ(received.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(received[i], sent[i]) << "frame " << i;
  }
  EXPECT_GT(pings.load(), 0);
  // Every ping of the peer so far was answered on the same connection: it is still sound.
  EXPECT_FALSE(rt.run(ws->send_text("after")));
}

TEST(WebSocketTest, ConcurrentSendersAreSerialised) {
  Runtime rt(4);
  EchoServer echo;
  auto ws = connect(rt, echo.server.ws_base_url() + "/ws/");
  ASSERT_TRUE(ws);
  constexpr int kSenders = 8;
  constexpr int kEach = 25;
  std::vector<std::future<void>> done;
  for (int s = 0; s < kSenders; ++s) {
    // The lambda captures nothing and takes the socket and the number as parameters, which are
    // copied into the coroutine frame. They outlive the closure, which is gone once co_spawn
    // returns.
    done.push_back(asio::co_spawn(
        rt.ioc,
        [](std::shared_ptr<WebSocket> w, int s) -> awaitable<void> {
          for (int i = 0; i < kEach; ++i) {
            std::string text = std::to_string(s) + ":" + std::to_string(i) + std::string(2000, '.');
            auto ec = co_await w->send_text(std::move(text));
            EXPECT_FALSE(ec) << ec.message();
            // Every fifth round adds a ping, at 0, 5, 10, 15 and 20, so control frames compete
            // with the texts for the connection as well.
            if (i % 5 == 0) co_await w->send_ping();
          }
        }(ws, s),
        asio::use_future));
  }
  // Waits for each sender and rethrows an exception that escaped from it.
  for (auto& d : done) d.get();
  std::map<int, int> next_index;
  int texts = 0;
  while (texts < kSenders * kEach) {
    auto f = next(rt, *ws);
    ASSERT_TRUE(f);
    // The pongs for the senders' pings lie between the echoed texts and are passed over.
    if (f->kind != Kind::Text) continue;
    ++texts;
    int s = std::stoi(f->data.substr(0, f->data.find(':')));
    // Parsing stops at the first dot: "3:7..." gives sender 3 and index 7.
    int i = std::stoi(f->data.substr(f->data.find(':') + 1));
    // A sender not seen before starts at 0 in the map. How the senders interleave is left open;
    // only the order within each one is checked.
    EXPECT_EQ(i, next_index[s]++) << "sender " << s;  // each sender's order kept
  }
}

// On a loop declared single-threaded (as the agent's), senders write without hopping to the
// connection's strand: writes still go one at a time, and a list of texts leaves the
// caller's own cancellation behaviour as it was.
TEST(WebSocketTest, SendersOnASingleThreadLoopKeepOrderAndTheirCancellationState) {
  EchoServer echo;
  asio::io_context ioc(1);
  constexpr int kSenders = 4;
  constexpr int kEach = 30;
  std::map<int, int> next_index;
  int texts = 0;
  int throwing_after_lists = 0;
  auto sender = [&](std::shared_ptr<WebSocket> w, int s) -> awaitable<void> {
    for (int i = 0; i < kEach; i += 3) {
      std::vector<std::string> list;
      for (int k = i; k < i + 3; ++k)
        list.push_back(std::to_string(s) + ":" + std::to_string(k) + std::string(3000, '.'));
      auto ec = co_await w->send_texts(std::move(list));
      EXPECT_FALSE(ec) << ec.message();
      if (co_await asio::this_coro::throw_if_cancelled()) ++throwing_after_lists;
    }
  };
  auto body = [&]() -> awaitable<void> {
    auto connected = co_await ws_connect(echo.server.ws_base_url() + "/ws/", {});
    if (!connected) {
      ADD_FAILURE() << connected.error();
      co_return;
    }
    auto ws = *connected;
    for (int s = 0; s < kSenders; ++s) asio::co_spawn(ioc, sender(ws, s), asio::detached);
    while (texts < kSenders * kEach) {
      auto f = co_await ws->next_frame(5s);
      if (!f || f->kind == Kind::Error || f->kind == Kind::End) {
        ADD_FAILURE() << "no frame after " << texts;
        co_return;
      }
      if (f->kind != Kind::Text) continue;
      ++texts;
      int s = std::stoi(f->data.substr(0, f->data.find(':')));
      int i = std::stoi(f->data.substr(f->data.find(':') + 1));
      EXPECT_EQ(i, next_index[s]++) << "sender " << s;
    }
  };
  asio::co_spawn(ioc, body(), asio::detached);
  ioc.run();
  EXPECT_EQ(texts, kSenders * kEach);
  EXPECT_EQ(throwing_after_lists, kSenders * kEach / 3);
}

}  // namespace
}  // namespace zorvane::net
