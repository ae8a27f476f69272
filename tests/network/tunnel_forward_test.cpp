#include "network/tunnel_forward.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "core/base64.h"
#include "core/logging.h"
#include "network/tunnel_message.h"
#include "support/eventually.h"
#include "support/raw_http.h"
#include "support/runtime.h"
#include "support/silent_listener.h"
#include "support/test_ca.h"
#include "support/test_server.h"

namespace zorvane::network {
namespace {

using namespace std::chrono_literals;
using test::TestReply;
using test::TestRequest;
using test::TestServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(TunnelMessageTest, ReadsMessagesStrictly) {
  auto request = parse_tunnel_message(
      R"({"type":"request","request_id":"r1","guid":"g","forward_url":"http://x","method":"get",)"
      R"("path":"/p","headers":{"A":"1","b":"2"},"extra":[1]})");
  ASSERT_TRUE(request) << request.error();
  auto& r = std::get<TunnelRequest>(*request);
  EXPECT_EQ(r.method, "get");
  EXPECT_EQ(r.headers, (TunnelHeaders{{"A", "1"}, {"b", "2"}}));
  EXPECT_FALSE(r.body);

  // Escapes are read; members nested elsewhere are neither headers nor the message's own.
  auto escaped = parse_tunnel_message(
      R"({"x":{"headers":{"no":"1"},"path":"/no"},"type":"re\u0071uest","request_id":"r1",)"
      R"("guid":"g","forward_url":"u","method":"GET","path":"/a\"b","body":"a\/b",)"
      R"("headers":{"K\u0065y":"v\n","headers":"h"}})");
  ASSERT_TRUE(escaped) << escaped.error();
  auto& e = std::get<TunnelRequest>(*escaped);
  EXPECT_EQ(e.path, "/a\"b");
  EXPECT_EQ(e.body, "a/b");
  EXPECT_EQ(e.headers, (TunnelHeaders{{"Key", "v\n"}, {"headers", "h"}}));

  auto response = parse_tunnel_message(
      R"({"type":"response","request_id":"r1","status":204,"headers":{},"body":null})");
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(std::get<TunnelResponse>(*response).status, 204);

  const std::string fields =
      R"("request_id":"r","guid":"g","forward_url":"u","method":"GET","path":"/")";
  for (
      const std::string& bad : std::vector<std::string>{
          R"({"type":"request","guid":"g","forward_url":"u","method":"GET","path":"/","headers":{}})",
          R"({"type":"request",)" + fields + "}",
          R"({"type":"request",)" + fields + R"(,"headers":{},"method":"PUT"})",
          R"({"type":"request",)" + fields + R"(,"headers":{"a":1}})",
          R"({"type":"request",)" + fields + R"(,"headers":{},"body":5})",
          R"({"type":"reply",)" + fields + R"(,"headers":{}})",
          R"({)" + fields + R"(,"headers":{}})",
          R"({"type":"response","request_id":"r","status":70000,"headers":{}})",
          R"({"type":"response","request_id":"r","status":"200","headers":{}})",
          R"({"type":"response","request_id":"r","status":200.0,"headers":{}})",
          R"({"type":"response","request_id":"r","status":18446744073709551615,"headers":{}})",
          R"({"type":"request","t\u0079pe":"request",)" + fields + R"(,"headers":{}})",
          R"({"type":"request",)" + fields + R"(,"headers":{"a":"1","a":"2"}})",
          R"({"type":"request",)" + fields + R"(,"headers":{},"x":[{"k":1,"k":2}]})",
          R"({"type":"request",)" + fields + R"(,"headers":["a","1"]})",
          R"({"type":"request",)" + fields + R"(,"headers":{"a":{"b":"c"}}})",
          R"({"type":"request",)" + fields + R"(,"x":{"headers":{}}})",
          R"({"type":"request",)" + fields + R"(,"headers":{}} trailing)",
          R"(["request"])",
          "not json",
      }) {
    EXPECT_FALSE(parse_tunnel_message(bad)) << bad;
  }
}

TEST(TunnelMessageTest, UnwrapsConsumerFramesAndStopsAtTheFirstFailingStep) {
  const std::string message =
      R"({"type":"request","request_id":"r1","guid":"g","forward_url":"http://x","method":"GET",)"
      R"("path":"/","headers":{}})";
  auto ok = unwrap_from_pulsar(R"({"messageId":"CAMQADAA","payload":")" + base64::encode(message) +
                               R"(","publishTime":"t","properties":{}})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->message_id, "CAMQADAA");
  EXPECT_TRUE(std::holds_alternative<TunnelRequest>(ok->message));

  std::string unpadded = base64::encode("hello");
  // "hello" encodes to eight characters that end in one padding sign. Without it seven are left,
  // which a strict decoder has to refuse.
  unpadded.pop_back();
  struct Case {
    std::string frame;
    // A part of the expected error text. An empty one is contained in any text, so those cases
    // only ask for a failure.
    std::string error_part;
  } cases[] = {
      {"{not json", ""},
      {R"({"messageId":"m"})", "payload"},
      {R"({"payload":")" + base64::encode(message) + R"("})", "messageId"},
      {R"({"messageId":"m","payload":")" + unpadded + R"("})", ""},
      {R"({"messageId":"m","payload":")" + base64::encode("{}") + R"("})", "type"},
  };
  for (const auto& c : cases) {
    auto r = unwrap_from_pulsar(c.frame);
    ASSERT_FALSE(r) << c.frame;
    EXPECT_THAT(r.error(), HasSubstr(c.error_part)) << c.frame;
  }
}

// A frame read in one pass gives what reading its payload's message whole gives, and a
// request's body as its bytes, however the texts are split, escaped or ordered.
TEST(TunnelMessageTest, AFrameReadInOnePassEqualsItsMessageReadWhole) {
  std::string bytes;
  for (int i = 0; i < 200'000; ++i) bytes += static_cast<char>((i * 131) >> 3);
  std::string escaped_body = base64::encode(bytes);
  for (std::size_t at = escaped_body.find('/'); at != std::string::npos;
       at = escaped_body.find('/', at + 2))
    escaped_body.insert(at, "\\");
  const std::string fields =
      R"("request_id":"r","guid":"g","forward_url":"u","method":"GET","path":"/")";
  const std::string messages[] = {
      R"({"type":"request",)" + fields + R"(,"headers":{"a":"1"},"body":")" + escaped_body + "\"}",
      R"({"body":")" + base64::encode("hi") + R"(","headers":{},"type":"request",)" + fields + "}",
      R"({"type":"request",)" + fields + R"(,"headers":{},"body":null})" + " \n",
      R"({"type":"request",)" + fields + R"(,"headers":{},"body":""})",
      R"({"type":"response","request_id":"r","status":200,"headers":{},"body":"aGk="})",
      R"({"type":"request",)" + fields + R"(,"headers":{},"body":5})",
      R"({"type":"request",)" + fields + R"(,"headers":{},"body":"a","body":"b"})",
      R"({"type":"request",)" + fields + R"(,"headers":{"a":"1","a":"2"}})",
      R"({"type":"request",)" + fields + R"(,"headers":{}} x)",
      R"({"type":"request",)" + fields + R"(,"headers":{})",
      R"({"type":"request",)" + fields + "}",
      R"(["request"])",
  };
  for (const auto& message : messages) {
    SCOPED_TRACE(message.substr(0, 120));
    const auto whole = parse_tunnel_message(message);
    std::string payload = base64::encode(message);
    for (std::size_t at = payload.find('/'); at != std::string::npos;
         at = payload.find('/', at + 2))
      payload.insert(at, "\\");
    // A large frame's payload is read a step at a time, a small one's whole.
    const std::string padding = R"(,"pad":")" + std::string(70'000, 'p') + "\"";
    for (const std::string& pad : {std::string(), padding}) {
      std::string frame = R"({"payload":")" + payload + R"(","messageId":"m1")" + pad + "}";
      auto read = unwrap_consuming(std::move(frame));
      ASSERT_EQ(read.has_value(), whole.has_value()) << (read ? whole.error() : read.error());
      if (!whole) {
        EXPECT_EQ(read.error(), whole.error());
      }
    }
    std::string frame = R"({"payload":")" + payload + R"(","messageId":"m1"})";
    auto read = unwrap_consuming(std::move(frame));
    if (!whole) continue;
    EXPECT_EQ(read->message_id, "m1");
    if (auto* expected = std::get_if<TunnelRequest>(&*whole)) {
      auto got = std::get<TunnelRequest>(read->message);
      EXPECT_EQ(got.body, std::nullopt);
      EXPECT_EQ(got.body_error, "");
      if (expected->body) {
        ASSERT_TRUE(got.body_bytes);
        EXPECT_EQ(*got.body_bytes, *base64::decode(*expected->body));
      } else {
        EXPECT_FALSE(got.body_bytes);
      }
      got.body = expected->body;
      got.body_bytes.reset();
      EXPECT_EQ(got, *expected);
    } else {
      EXPECT_EQ(read->message, *whole);
    }
  }
}

// What cannot be read fails in order: the frame, its payload's base64, then the message;
// a body that does not decode is the request's own fault, for its reply to say.
TEST(TunnelMessageTest, OnePassReadingKeepsTheOrderOfFaults) {
  std::string bad_tail = base64::encode(R"({"type":"request"})");
  bad_tail.back() = '!';
  auto frame = [](const std::string& payload) {
    return R"({"messageId":"m","payload":")" + payload + R"("})";
  };
  EXPECT_EQ(unwrap_from_pulsar(frame(bad_tail)).error(),
            "Invalid symbol 33, offset " + std::to_string(bad_tail.size() - 1));
  EXPECT_THAT(unwrap_from_pulsar(frame(base64::encode("{}")) + "x").error(), HasSubstr("extra"));
  EXPECT_EQ(unwrap_from_pulsar(R"({"payload":"e30=","payload":"e30="})").error(),
            "duplicate member \"payload\"");
  EXPECT_EQ(unwrap_from_pulsar(R"({"payload":7,"messageId":"m"})").error(),
            "member \"payload\" is not a string");

  const std::string request =
      R"({"type":"request","request_id":"r","guid":"g","forward_url":"u","method":"POST",)"
      R"("path":"/","headers":{},"body":"aGk"})";
  auto read = unwrap_from_pulsar(frame(base64::encode(request)));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(std::get<TunnelRequest>(read->message).body_error,
            "Invalid input length 3: padding is required");
}

// Without room to decode it into, a body is only measured: its size, as its text gives it.
TEST(TunnelMessageTest, ABodyLeftUndecodedIsMeasured) {
  for (std::size_t size : {0, 1, 2, 3, 100'000}) {
    SCOPED_TRACE(size);
    const std::string message =
        R"({"type":"request","request_id":"r","guid":"g","forward_url":"u","method":"POST",)"
        R"("path":"/","headers":{},"body":")" +
        base64::encode(std::string(size, 'b')) + R"("})";
    auto read = unwrap_consuming(
        R"({"messageId":"m","payload":")" + base64::encode(message) + R"("})", false);
    ASSERT_TRUE(read) << read.error();
    const auto& r = std::get<TunnelRequest>(read->message);
    EXPECT_EQ(r.body_refused, size);
    EXPECT_FALSE(r.body_bytes);
    EXPECT_FALSE(r.body);
  }
}

TEST(TunnelMessageTest, WrapsPayloadThenContextAndAcksWithTheIdAlone) {
  // The quote in the id has to be escaped twice over: once in the inner JSON and once in the
  // context of the outer frame.
  TunnelResponse reply{"r\"1", 502, {}, std::nullopt};
  const std::string json =
      R"({"type":"response","request_id":"r\"1","status":502,"headers":{},"body":null})";
  EXPECT_EQ(to_json(reply), json);
  EXPECT_EQ(wrap_for_pulsar(reply, "r\"1"),
            R"({"payload":")" + base64::encode(json) + R"(","context":"r\"1"})");
  // The id goes back unchanged, including the plus, slash and padding characters.
  EXPECT_EQ(tunnel_ack_frame("CAMQ+/=="), R"({"messageId":"CAMQ+/=="})");
}

// The streamed frame must be byte for byte what wrapping the finished reply gives, for
// every remainder of the body length modulo 3 and however the body is split.
TEST(TunnelMessageTest, StreamedFrameEqualsTheWrappedReply) {
  // The fixed seed gives the same bodies and the same splits in every run, so a failure can be
  // repeated.
  std::mt19937 rng(7);
  boost::json::object headers;
  headers["content-type"] = "text/plain";
  headers["x-q"] = "say \"hi\"";
  // 0 to 6 cover each remainder modulo 3 at least twice; 70001 leaves 2 and needs many calls to
  // append_body.
  for (std::size_t size : {0, 1, 2, 3, 4, 5, 6, 100, 70001}) {
    std::string body(size, '\0');
    // Bodies are arbitrary bytes, zero bytes included, so the builder cannot treat them as text.
    for (auto& c : body) c = static_cast<char>(rng());
    ResponseFrameBuilder builder("req-9", 200, headers);
    // Asked for before any body is appended: the size of the frame has to follow from the body
    // length alone.
    const std::size_t predicted = builder.frame_size(size);
    for (std::size_t at = 0; at < size;) {
      // Pieces of 1 to 7 bytes, cut to what is left. Most are no multiple of 3, so the builder has
      // to carry left-over bytes from one call to the next. For size 0 the loop does not run and
      // finish() is called without a body.
      std::size_t n = std::min<std::size_t>(size - at, 1 + rng() % 7);
      builder.append_body(std::string_view(body).substr(at, n));
      at += n;
    }
    std::string frame = builder.finish();
    TunnelResponse reply{"req-9",
                         200,
                         {{"content-type", "text/plain"}, {"x-q", "say \"hi\""}},
                         size == 0 ? std::nullopt : std::optional(base64::encode(body))};
    EXPECT_EQ(frame, wrap_for_pulsar(reply, "req-9")) << size;
    EXPECT_EQ(frame.size(), predicted) << size;
  }
}

// The texts written without a JSON document come out as Boost.JSON's serializer writes
// them: every byte value in strings, and a repeated header name in its first place.
TEST(TunnelMessageTest, JsonWrittenDirectlyEqualsTheSerializersOwn) {
  std::string every_byte;
  for (int c = 0; c < 256; ++c) every_byte += static_cast<char>(c);
  for (std::string text :
       {std::string(), std::string("plain"), std::string("q\"b\\t\tn\n"), every_byte,
        std::string("\x7f\xc3\xa9\x01"
                    "end")}) {
    std::string out;
    append_json_string(out, text);
    EXPECT_EQ(out, boost::json::serialize(boost::json::string(text)));
  }
  const std::vector<TunnelHeaders> lists{
      {},
      {{"content-type", "text/plain"}},
      {{"a", "1"}, {"b", "say \"hi\"\t"}, {"a", "3"}, {"c", "\\"}, {"b", "4"}},
  };
  for (const auto& headers : lists) {
    boost::json::object o;
    for (const auto& [name, value] : headers) o[name] = value;
    EXPECT_EQ(headers_json(headers), boost::json::serialize(o));
  }
}

// One reply as the cloud receives it.
struct Reply {
  // The same reply at each stage: frame is the text from the queue, json the payload after base64
  // decoding, and response that JSON parsed. Tests compare json when the exact text matters.
  std::string frame;
  std::string context;
  std::string json;
  TunnelResponse response;
};

Reply decode_reply(const std::string& frame) {
  Reply r{frame, {}, {}, {}};
  auto v = boost::json::parse(frame).as_object();
  // Boost.JSON objects keep the order of insertion, so the first key shows that the payload is
  // written before the context.
  EXPECT_EQ(v.begin()->key(), "payload");
  r.context = std::string(v.at("context").as_string());
  auto json = base64::decode(std::string(v.at("payload").as_string()));
  EXPECT_TRUE(json);
  r.json = json ? *json : std::string();
  auto m = parse_tunnel_message(r.json);
  EXPECT_TRUE(m) << r.json;
  if (m) r.response = std::get<TunnelResponse>(*m);
  return r;
}

class TunnelForwardTest : public ::testing::Test {
 protected:
  TunnelRequest request(std::string path, std::string method = "GET", std::string base = "") const {
    TunnelRequest r;
    r.request_id = "r1";
    r.guid = "g";
    // An empty base stands for the fixture's own service. That URL ends in a slash and the paths
    // start with one, and the service must still see a single slash.
    r.forward_url = base.empty() ? service_.base_url() + "/" : base;
    r.method = std::move(method);
    r.path = std::move(path);
    return r;
  }

  static awaitable<std::optional<std::string>> forward_once(std::shared_ptr<ForwardClient> client,
                                                            TunnelRequest r) {
    auto [sender, receiver] = make_producer_queue();
    auto handle = handle_forwarded_request(std::move(client), std::move(r), std::move(sender));
    co_await std::move(handle);
    auto frame = receiver.receive();
    auto queued = co_await std::move(frame);
    if (!queued) co_return std::nullopt;
    co_return std::move(queued->text);
  }

  Reply forward(TunnelRequest r) {
    auto frame = rt_.run(forward_once(client_, std::move(r)));
    EXPECT_TRUE(frame);
    return decode_reply(frame.value_or("{}"));
  }

  // Builds a client with a gate of its own, so that a test can set small limits without touching
  // the default client of the others.
  static std::shared_ptr<ForwardClient> limited(TunnelLimits limits) {
    return std::make_shared<ForwardClient>(std::make_shared<ForwardGate>(limits));
  }

  test::Runtime rt_;  // outlives the client's kept connections
  TestServer service_;
  std::shared_ptr<ForwardClient> client_ = std::make_shared<ForwardClient>();
  // Captures during the whole test. Tests that loop over cases open another capture in the loop,
  // so that each case sees only its own lines.
  log::Capture logs_;
};

TEST_F(TunnelForwardTest, PassesTheRequestOnAndTheReplyBack) {
  service_.on_http([](const TestRequest&) {
    TestReply reply = TestReply::text("done", 201);
    // The byte 0xE9 alone is not valid UTF-8 and cannot go into the JSON of the frame, so this
    // header is expected to be dropped; the tab is allowed and stays.
    reply.headers = {{"X-Reply", "ok"}, {"X-Latin", "caf\xe9"}, {"X-Tab", "a\tb c"}};
    return reply;
  });
  auto r = request("/status?x=1", "post");
  // The first four concern the connection between two hosts and must not be passed on, however
  // they are capitalised. Host is replaced by the address of the service; X-Custom goes through.
  r.headers = {{"Host", "elsewhere"},
               {"connection", "close"},
               {"KEEP-ALIVE", "1"},
               {"Transfer-Encoding", "chunked"},
               {"X-Custom", "yes"}};
  r.body = base64::encode("hello");
  auto reply = forward(r);

  ASSERT_EQ(service_.request_count(), 1u);
  auto seen = service_.requests()[0];
  // The request said "post": the method is put in capitals on the way out.
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/status?x=1");
  EXPECT_EQ(seen.header("Host"), service_.host_port());
  EXPECT_EQ(seen.header("X-Custom"), "yes");
  EXPECT_FALSE(seen.header("Connection"));
  EXPECT_FALSE(seen.header("Keep-Alive"));
  EXPECT_FALSE(seen.header("Transfer-Encoding"));
  EXPECT_EQ(seen.body, "hello");

  EXPECT_EQ(reply.context, "r1");
  EXPECT_EQ(reply.response.request_id, "r1");
  EXPECT_EQ(reply.response.status, 201);
  EXPECT_EQ(reply.response.body, base64::encode("done"));
  TunnelHeaders h = reply.response.headers;
  auto has = [&](const std::string& name) {
    return std::any_of(h.begin(), h.end(), [&](auto& p) { return p.first == name; });
  };
  EXPECT_TRUE(has("x-reply"));
  EXPECT_TRUE(has("x-tab"));
  EXPECT_FALSE(has("x-latin"));
  // Names come back in lower case, and this comparison is exact, so the spelling of the service
  // must not be found.
  EXPECT_FALSE(has("X-Reply"));
  // The log gives the size of the whole frame, not of the four bytes of the body.
  auto size = std::to_string(reply.frame.size());
  EXPECT_TRUE(logs_.contains("Vistrel tunnel: sending response for r1 (" + size + " bytes)"));
  EXPECT_TRUE(logs_.contains("Vistrel tunnel: response sent for r1 (" + size + " bytes)"));
}

TEST_F(TunnelForwardTest, UnusableRequestsAndFailedExchangesGetAgentMadeReplies) {
  std::string unpadded = base64::encode("hello");
  unpadded.pop_back();
  // A port picked as free, so the connection is expected to be refused.
  const std::string dead = "http://127.0.0.1:" + std::to_string(test::free_tcp_port());
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string base;
    unsigned status;
    // Looked at only when line_start is not empty.
    log::Level level;
    std::string line_start;  // empty: nothing at Warn or above
  } cases[] = {
      {"GE T", std::nullopt, "", 400, log::Level::Warn, ""},
      {"", std::nullopt, "", 400, log::Level::Warn, ""},
      {"PUT", unpadded, "", 400, log::Level::Warn, "Vistrel tunnel: bad body encoding for r1: "},
      {"GET", std::nullopt, dead, 502, log::Level::Error,
       "Vistrel tunnel: forward failed for r1: "},
      {"GET", std::nullopt, "not a url", 502, log::Level::Error,
       "Vistrel tunnel: forward failed for r1: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.base);
    log::Capture logs;
    auto r = request("/x", c.method, c.base);
    r.body = c.body;
    auto reply = forward(r);
    EXPECT_EQ(reply.json, R"({"type":"response","request_id":"r1","status":)" +
                              std::to_string(c.status) + R"(,"headers":{},"body":null})");
    // Levels compare with the more severe one as the smaller, so Error and Warn are kept and the
    // rest is left out.
    std::vector<log::Capture::Record> loud;
    for (auto& rec : logs.records())
      if (rec.level <= log::Level::Warn) loud.push_back(rec);
    if (c.line_start.empty()) {
      EXPECT_TRUE(loud.empty()) << loud.front().message;
    } else {
      // One loud line per failure: a second one for the same request would fail here.
      ASSERT_EQ(loud.size(), 1u);
      EXPECT_THAT(loud[0].message, StartsWith(c.line_start));
      EXPECT_EQ(loud[0].level, c.level);
      EXPECT_EQ(loud[0].target, "quodrin::parts::vistrel");
    }
  }
  // The bad methods and the bad encoding are turned down before a connection is made, and the last
  // two cases point elsewhere.
  EXPECT_EQ(service_.request_count(), 0u);
}

TEST_F(TunnelForwardTest, EmptyChunkedAndHeadRepliesAndReusedConnections) {
  service_.on_http([](const TestRequest& r) {
    if (r.path() == "/empty") return TestReply::status_only(204);
    TestReply slow;
    slow.chunks = {"one ", "two ", "three"};
    slow.chunk_pause = 100ms;
    return slow;
  });
  EXPECT_EQ(forward(request("/empty")).response.body, std::nullopt);
  EXPECT_EQ(forward(request("/slow")).response.body, base64::encode("one two three"));
  EXPECT_EQ(forward(request("/empty")).response.status, 204);
  // Three exchanges, one after the other, on one kept connection.
  EXPECT_EQ(service_.connection_count(), 1u);
  // The connection went back to the idle ones after the last exchange and was not closed.
  EXPECT_EQ(client_->idle_connections(), 1u);
  // (This service sends a body even to HEAD: that connection cannot be kept.)
  auto head = forward(request("/slow", "head"));
  EXPECT_EQ(head.response.status, 200);
  // A reply to HEAD has no body by definition, so what this service sends must not end up in the
  // frame.
  EXPECT_EQ(head.response.body, std::nullopt);
}

TEST_F(TunnelForwardTest, FollowsAtMostTenRedirects) {
  service_.on_http([](const TestRequest& r) {
    // Cuts off the five characters of "/hop/", so "/hop/10" gives 10.
    int n = std::stoi(r.path().substr(5));  // "/hop/N"
    if (n == 0) return TestReply::text("arrived");
    TestReply hop = TestReply::status_only(302);
    // The target is a path without a host, so the client has to resolve it against the current
    // URL.
    hop.headers = {{"Location", "/hop/" + std::to_string(n - 1)}};
    return hop;
  });
  // Starting at 10 takes ten redirects and eleven requests to reach 0. Starting at 11 needs one
  // redirect more, which is refused.
  auto ten = forward(request("/hop/10"));
  EXPECT_EQ(ten.response.status, 200);
  EXPECT_EQ(ten.response.body, base64::encode("arrived"));
  log::Capture logs;
  auto eleven = forward(request("/hop/11"));
  EXPECT_EQ(eleven.response.status, 502);
  EXPECT_TRUE(logs.contains("Vistrel tunnel: forward failed for r1: Too many redirects"));
}

// A listening socket on 127.0.0.2 that nothing may reach: the kernel completes any
// connection into the backlog, so a pending one shows that something was sent there.
class UntouchedListener {
 public:
  UntouchedListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(0x7f000002);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
  }
  ~UntouchedListener() { ::close(fd_); }
  std::string port() const { return std::to_string(port_); }
  bool reached() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(TunnelForwardTest, APathThatWouldNameAnotherServiceIs400AndReachesNothing) {
  UntouchedListener other;
  ASSERT_NE(other.port(), "0");
  const std::string elsewhere = "127.0.0.2:" + other.port();
  const std::string base = service_.base_url();  // http://127.0.0.1:PORT
  struct Case {
    std::string forward_url;
    std::string path;
    unsigned status = 400;  // 502: a base without a host fails as any unusable base does
  } refused[] = {
      {base, "@" + elsewhere + "/secret"},
      {base + "/", "@" + elsewhere + "/secret"},
      {"http://127.0.0.1", ":" + other.port() + "/secret"},
      {"http://127.0", ".0.2:" + other.port() + "/secret"},
      {"http://localhost", ".example.net/x"},
      {base, "\\@" + elsewhere + "/"},
      {base, "/\\..\\x"},
      {base, "%40" + elsewhere + "/"},
      {base, "%2F%2F" + elsewhere + "/"},
      {base, "http://" + elsewhere + "/"},
      {base, "?x=@" + elsewhere},
      {base, "#@" + elsewhere},
      {base, "/a b"},
      {base, "/a#frag"},
      {"http:", "//" + elsewhere + "/", 502},
      {"http://", "/" + elsewhere + "/", 502},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.forward_url + " + " + c.path);
    log::Capture logs;
    auto reply = forward(request(c.path, "GET", c.forward_url));
    EXPECT_EQ(reply.json, R"({"type":"response","request_id":"r1","status":)" +
                              std::to_string(c.status) + R"(,"headers":{},"body":null})");
    EXPECT_EQ(logs.contains("Vistrel tunnel: path of r1 leaves the service it names, sending 400"),
              c.status == 400);
  }
  EXPECT_FALSE(other.reached());
  EXPECT_EQ(service_.request_count(), 0u);

  // Whatever follows a leading "/" stays a target on the named service.
  service_.on_http([](const TestRequest& r) { return TestReply::text(r.target); });
  for (const std::string& path : {"//" + elsewhere + "/x", "/@" + elsewhere, "/%2F%2F" + elsewhere,
                                  "/x?u=http://" + elsewhere, std::string()}) {
    SCOPED_TRACE(path);
    auto reply = forward(request(path, "GET", base));
    EXPECT_EQ(reply.response.status, 200);
    EXPECT_EQ(reply.response.body, base64::encode(path.empty() ? "/" : path));
  }
  EXPECT_FALSE(other.reached());
}

TEST(TunnelRedirectTest, OnlyTheSameSchemeHostAndPortAreFollowed) {
  const std::string from = "http://127.0.0.1:8080/a/b?q=1";
  struct Case {
    std::string location;
    std::optional<std::string> other;  // nothing: followed
  } cases[] = {
      {"/c", std::nullopt},
      {"c?x=1", std::nullopt},
      {"#f", std::nullopt},
      {"http://127.0.0.1:8080/x", std::nullopt},
      {"HTTP://127.0.0.1:8080/x", std::nullopt},
      {"http://u:p@127.0.0.1:8080/x", std::nullopt},
      {"http://127.0.0.1/x", "http://127.0.0.1"},
      {"http://127.0.0.1:8081/", "http://127.0.0.1:8081"},
      {"//127.0.0.2:8080/x", "http://127.0.0.2:8080"},
      {"https://127.0.0.1:8080/", "https://127.0.0.1:8080"},
      {"http://user:secret@127.0.0.2:9/x", "http://127.0.0.2:9"},
      {"http://127.0.0.1:8080@evil.example/x", "http://evil.example"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"ftp://127.0.0.1:8080/", "ftp://127.0.0.1:8080"},
      {"mailto:a@b", "mailto"},
      {"http://a b/", std::nullopt},  // unresolvable: following it fails
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redirect_leaves_origin(from, c.location), c.other) << c.location;
  }
  // A default port is the same port.
  EXPECT_EQ(redirect_leaves_origin("http://localhost/", "http://localhost:80/x"), std::nullopt);
}

TEST_F(TunnelForwardTest, ARedirectToAnotherOriginIsTheReplyAndReachesNothing) {
  UntouchedListener other;
  ASSERT_NE(other.port(), "0");
  const std::string away = "http://user:secret@127.0.0.2:" + other.port() + "/x?token=t";
  service_.on_http([&](const TestRequest& r) {
    if (r.path() == "/final") return TestReply::text("arrived:" + r.method);
    TestReply hop = TestReply::text("moved", r.path() == "/away" ? 302 : 307);
    hop.headers = {{"Location", r.path() == "/away" ? away : "/final"}};
    return hop;
  });
  auto reply = forward(request("/away", "POST"));
  EXPECT_EQ(reply.response.status, 302);
  EXPECT_EQ(reply.response.body, base64::encode("moved"));
  auto location = std::find_if(reply.response.headers.begin(), reply.response.headers.end(),
                               [](const auto& h) { return h.first == "location"; });
  ASSERT_NE(location, reply.response.headers.end());
  EXPECT_EQ(location->second, away);
  const auto records = logs_.records();
  auto warned = std::count_if(records.begin(), records.end(), [](const auto& r) {
    return r.level == log::Level::Warn && r.target == "quodrin::parts::vistrel";
  });
  EXPECT_EQ(warned, 1);
  EXPECT_TRUE(logs_.contains("Vistrel tunnel: redirect to another origin (http://127.0.0.2:" +
                             other.port() + ") not followed for r1, passing the 302 back"));
  for (const auto& m : logs_.messages()) EXPECT_THAT(m, ::testing::Not(HasSubstr("secret")));

  // The same origin is still followed, the method kept by a 307.
  auto here = forward(request("/here", "POST"));
  EXPECT_EQ(here.response.status, 200);
  EXPECT_EQ(here.response.body, base64::encode("arrived:POST"));
  EXPECT_FALSE(other.reached());
}

TEST_F(TunnelForwardTest, RepliesTooLargeForAFrameBecome502) {
  // 41943040 bytes, over the limit of 31457280 even before base64 makes the body larger.
  const std::string big(40 * 1024 * 1024, 'b');
  service_.on_http([&](const TestRequest& r) {
    if (r.path() == "/sized") return TestReply::text(big);
    TestReply chunked;
    // The same 40 MiB without a length in the head: the client learns that it is too much only
    // while the pieces come in.
    for (int i = 0; i < 40; ++i) chunked.chunks.push_back(big.substr(0, 1024 * 1024));
    return chunked;
  });
  for (const char* path : {"/sized", "/chunked"}) {
    SCOPED_TRACE(path);
    log::Capture logs;
    auto reply = forward(request(path));
    EXPECT_EQ(reply.json,
              R"({"type":"response","request_id":"r1","status":502,"headers":{},"body":null})");
    auto messages = logs.messages();
    auto line = std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
      return m.starts_with("Vistrel tunnel: response too large (");
    });
    ASSERT_NE(line, messages.end());
    EXPECT_THAT(*line, HasSubstr(" bytes, limit 31457280) for r1, sending 502"));
    EXPECT_FALSE(logs.contains("Vistrel tunnel: sending response for r1"));
  }
}

TEST_F(TunnelForwardTest, VerifiesTheCertificatesOfHttpsServices) {
  ::setenv("SSL_CERT_FILE", test::TestCa::get().ca_file().c_str(), 1);
  // OpenSSL's default trust paths honour SSL_CERT_FILE, so the variable is set before the first
  // HTTPS request of this test. It is not reset afterwards.
  TestServer trusted({.tls = true});
  trusted.on_http([](const TestRequest&) { return TestReply::text("secure"); });
  TestServer untrusted({.tls = true, .certificate = test::TestCa::untrusted_server()});
  untrusted.on_http([](const TestRequest&) { return TestReply::text("never"); });

  for (int i = 0; i < 2; ++i) {
    auto ok = forward(request("/", "GET", trusted.base_url()));
    EXPECT_EQ(ok.response.body, base64::encode("secure"));
  }
  EXPECT_EQ(trusted.connection_count(), 1u);  // kept open over TLS too

  auto refused = forward(request("/", "GET", untrusted.base_url()));
  EXPECT_EQ(refused.response.status, 502);
  auto messages = logs_.messages();
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
    return m.starts_with("Vistrel tunnel: forward failed for r1: ");
  }));
  // The handshake failed, so the request itself was never handed to that service.
  EXPECT_EQ(untrusted.request_count(), 0u);
}

// A service that answers its first connection's request with `reply` and hangs up: at once,
// or a byte at a time with a pause after each (so each reaches the agent in a read of its
// own).
class OneReplyService {
 public:
  explicit OneReplyService(std::string reply, std::chrono::milliseconds byte_pause = {}) {
    // Binding and listening are done before the thread starts. port_ is therefore known when url()
    // is called, and an early connection waits in the backlog.
    fd_ = test::bind_loopback(/*listen=*/true, port_);
    thread_ = std::thread([this, reply = std::move(reply), byte_pause] {
      int c = ::accept(fd_, nullptr, nullptr);
      // Reached without a client when the destructor shuts the socket down.
      if (c < 0) return;
      // Without TCP_NODELAY the kernel may join several small writes into one segment, and the
      // client would get them in one read.
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      char buf[4096];
      [[maybe_unused]] auto n = ::read(c, buf, sizeof buf);
      // With a pause the step is one byte; without one it is the whole reply, sent in a single
      // write.
      const std::size_t step = byte_pause.count() > 0 ? 1 : reply.size();
      for (std::size_t at = 0; at < reply.size(); at += step) {
        [[maybe_unused]] auto w = ::write(c, reply.data() + at, std::min(step, reply.size() - at));
        if (step == 1) std::this_thread::sleep_for(byte_pause);
      }
      ::close(c);
    });
  }
  // The order matters: the shutdown wakes a thread still waiting in accept, the join waits for it,
  // and only then is the descriptor closed. Closed earlier, its number could be reused while the
  // thread still holds it.
  ~OneReplyService() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(TunnelForwardTest, ABodyCutShortIs502) {
  // The head promises 100 bytes and 3 arrive before the connection closes. The status was already
  // 200, yet the agent must not pass on half a body.
  OneReplyService service("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
  auto reply = forward(request("/", "GET", service.url()));
  EXPECT_EQ(reply.response.status, 502);
  EXPECT_EQ(reply.response.body, std::nullopt);
  auto messages = logs_.messages();
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
    return m.starts_with("Vistrel tunnel: failed to read response body for r1: ");
  }));
}

// A chunked reply with a malformed trailer, a byte at a time: the reply parser's debug
// check on a last chunk read in pieces under 5 bytes once aborted the test builds; every
// build now sees what a release build sees, a bad reply.
TEST_F(TunnelForwardTest, AMalformedTrailerTrickledAByteAtATimeIs502) {
  // The chunk "hello" and the last chunk are complete; the trailer after them has a carriage
  // return with no line feed behind it. The data is all there, but the reply as a whole is
  // invalid.
  OneReplyService service(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n0\r\nhello\r.0\r\n\r\n",
      std::chrono::milliseconds(2));
  auto reply = forward(request("/", "GET", service.url()));
  EXPECT_EQ(reply.response.status, 502);
  auto messages = logs_.messages();
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
    return m.starts_with("Vistrel tunnel: failed to read response body for r1: ");
  }));
}

// Answers each connection's first request with a kept-alive reply; a second request on the
// same connection is carried out (recorded) and the connection then closes with no reply, as
// a service that dies mid-request does.
class DiesOnSecondRequestService {
 public:
  DiesOnSecondRequestService() {
    fd_ = test::bind_loopback(/*listen=*/true, port_);
    thread_ = std::thread([this] {
      for (;;) {
        // One thread serves one connection at a time: the next is accepted only after the current
        // one has been closed.
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        for (int n = 0; n < 2; ++n) {
          char buf[4096];
          // One read is taken as one request, which holds for the short requests without a body
          // sent here. Zero or less means that the client has gone.
          auto got = ::read(c, buf, sizeof buf);
          if (got <= 0) break;
          std::string text(buf, static_cast<std::size_t>(got));
          {
            std::lock_guard lock(mutex_);
            // Keeps only the method, the text before the first space. This happens before any
            // reply, so a request that stays unanswered counts as carried out too.
            requests_.push_back(text.substr(0, text.find(' ')));
          }
          if (n == 1) break;
          // HTTP/1.1 with a length and no Connection header: the client may keep the connection
          // for its next request.
          std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
          [[maybe_unused]] auto w = ::write(c, reply.data(), reply.size());
        }
        ::close(c);
      }
    });
  }
  ~DiesOnSecondRequestService() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::size_t count(const std::string& method) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(requests_.begin(), requests_.end(), method));
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // The service thread adds to requests_ while the test counts in it. mutable lets the const
  // count() take the lock.
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A request lost on a kept connection goes out again only when doing it twice is harmless:
// the service may already have carried out a POST whose reply never came.
TEST_F(TunnelForwardTest, OnlyIdempotentRequestsGoOutAgainAfterAKeptConnectionDied) {
  struct Case {
    std::string method;
    int status;
    std::size_t carried_out;
  };
  // Each case starts with a GET that gets its answer. For GET that makes 3: this one, the lost one
  // and its repeat on a new connection. DELETE counts the lost one and its repeat, 2. POST is not
  // repeated, so it stays at 1 and the reply is a 502.
  for (const Case& c : {Case{"GET", 200, 3}, Case{"DELETE", 200, 2}, Case{"POST", 502, 1}}) {
    DiesOnSecondRequestService service;
    // Declared after the service and so destroyed first. The service's thread may be waiting in
    // read() on the kept connection, and its destructor joins that thread, so the client has to
    // let go beforehand.
    auto client = std::make_shared<ForwardClient>();
    auto run = [&](std::string method) {
      auto frame = rt_.run(forward_once(client, request("/", std::move(method), service.url())));
      return decode_reply(frame.value_or("{}")).response.status;
    };
    EXPECT_EQ(run("GET"), 200);  // the connection is kept for the next request
    EXPECT_EQ(run(c.method), c.status) << c.method;
    EXPECT_EQ(service.count(c.method), c.carried_out) << c.method;
  }
}

// Counts the entries Linux lists for this process. The listing has a descriptor of its own open,
// but that adds the same to each count and so cancels out in comparisons.
std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// A local service that accepts and never answers must not hold the agent's descriptors or
// starve the requests to other services: each of its requests gets a status soon.
TEST_F(TunnelForwardTest, AServiceThatNeverAnswersGetsStatusesAndStarvesNoOther) {
  service_.on_http([](const TestRequest&) { return TestReply::text("ordinary"); });
  test::SilentListener hanging;
  ASSERT_NE(hanging.port(), 0);
  client_ = limited({.per_destination = 8, .total = 64, .head_timeout = 2s});
  EXPECT_EQ(forward(request("/warm")).response.status, 200);  // its connection stays kept
  const std::size_t idle_fds = open_fds();
  constexpr int kHanging = 1000;
  auto [sender, receiver] = make_producer_queue(kHanging);
  for (int i = 0; i < kHanging; ++i) {
    auto r = request("/hang?n=" + std::to_string(i), "GET", "http://" + hanging.host_port());
    r.request_id = "h" + std::to_string(i);
    asio::co_spawn(rt_.ioc, handle_forwarded_request(client_, std::move(r), sender),
                   asio::detached);
  }
  sender.reset();

  auto ordinary = forward(request("/ordinary"));
  EXPECT_EQ(ordinary.response.status, 200);
  EXPECT_EQ(ordinary.response.body, base64::encode("ordinary"));
  // Served while the hanging service's share still hangs.
  EXPECT_EQ(client_->gate()->under_way(), 8u);

  std::map<std::string, unsigned> statuses;
  bool all = test::eventually(
      [&] {
        while (auto frame = receiver.try_receive()) {
          auto r = decode_reply(frame->text);
          statuses[r.context] = r.response.status;
        }
        return statuses.size() == kHanging;
      },
      30s);
  ASSERT_TRUE(all) << statuses.size() << " of " << kHanging << " answered";
  std::map<unsigned, int> by_status;
  for (const auto& [id, status] : statuses) ++by_status[status];
  // The destination's cap is admitted and runs into the head deadline; the rest are
  // refused at once.
  EXPECT_EQ(by_status, (std::map<unsigned, int>{{503, kHanging - 8}, {504, 8}}));
  EXPECT_TRUE(test::eventually([&] { return open_fds() == idle_fds; }, 10s))
      << open_fds() << " open, " << idle_fds << " when idle";
}

// The head deadline runs from the start of the exchange, the idle deadline between two
// pieces of the body: a slow but steady reply passes both.
TEST_F(TunnelForwardTest, AStalledHeadOrBodyIs504) {
  service_.on_http([](const TestRequest& r) {
    if (r.path() == "/late-head") {
      TestReply late = TestReply::text("late");
      late.delay = 3s;
      return late;
    }
    TestReply chunked;
    chunked.chunks = {"one ", "two ", "three"};
    // For the steady body the two pauses of 600 ms add up to 1200 ms, more than either limit, but
    // no single gap reaches 1000 ms. The pause of 3 s does.
    chunked.chunk_pause = r.path() == "/stalled-body" ? 3s : 600ms;
    return chunked;
  });
  // Both limits are the same length, so the log text has to show which one ended the exchange.
  client_ = limited({.head_timeout = 1000ms, .idle_timeout = 1000ms});
  struct Case {
    std::string path;
    unsigned status;
    std::string error;  // the Error line's end; empty: none
  } cases[] = {
      {"/late-head", 504, "no reply head within 1000 ms, sending 504"},
      {"/stalled-body", 504, "no reply data for 1000 ms, sending 504"},
      {"/steady-body", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    log::Capture logs;
    auto reply = forward(request(c.path));
    EXPECT_EQ(reply.response.status, c.status);
    std::vector<std::string> errors;
    for (auto& rec : logs.records())
      if (rec.level == log::Level::Error) errors.push_back(rec.message);
    if (c.error.empty()) {
      EXPECT_EQ(reply.response.body, base64::encode("one two three"));
      EXPECT_TRUE(errors.empty());
    } else {
      EXPECT_EQ(reply.json,
                R"({"type":"response","request_id":"r1","status":504,"headers":{},"body":null})");
      EXPECT_EQ(errors,
                std::vector<std::string>{"Vistrel tunnel: forward timed out for r1: " + c.error});
    }
  }
}

TEST_F(TunnelForwardTest, RepliesBeyondTheMemoryBudgetAre503AndTheBudgetComesBack) {
  const std::string body(200 * 1024, 'b');
  service_.on_http([&](const TestRequest& r) {
    if (r.path() == "/sized") return TestReply::text(body);
    TestReply chunked;
    chunked.chunks = {body.substr(0, 100 * 1024), body.substr(100 * 1024)};
    return chunked;
  });
  client_ = limited({.memory_budget = 1024 * 1024});
  auto& gate = *client_->gate();
  // Other replies hold most of the budget: neither a declared nor a streamed body fits.
  ASSERT_TRUE(gate.reserve(800 * 1024));
  for (const char* path : {"/sized", "/chunked"}) {
    SCOPED_TRACE(path);
    log::Capture logs;
    auto reply = forward(request(path));
    EXPECT_EQ(reply.json,
              R"({"type":"response","request_id":"r1","status":503,"headers":{},"body":null})");
    EXPECT_TRUE(
        logs.contains("Vistrel tunnel: replies under way hold the memory budget (1048576 "
                      "bytes), sending 503 for r1"));
    EXPECT_EQ(gate.held(), 800u * 1024);
  }
  gate.release(800 * 1024);
  for (const char* path : {"/sized", "/chunked"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(forward(request(path)).response.body, base64::encode(body));
    EXPECT_EQ(gate.held(), 0u);
  }
}

// Replies that the producer does not take keep their budget: later replies find none.
TEST_F(TunnelForwardTest, QueuedRepliesHoldTheBudgetUntilTheyAreTaken) {
  const std::string body(400 * 1024, 'q');
  service_.on_http([&](const TestRequest&) { return TestReply::text(body); });
  client_ = limited({.memory_budget = 2 * 1024 * 1024});
  const auto& gate = *client_->gate();
  auto [sender, receiver] = make_producer_queue();
  std::vector<std::uint16_t> statuses;
  std::vector<QueuedFrame> taken;
  for (int i = 0; i < 3; ++i) {
    rt_.run(handle_forwarded_request(client_, request("/q"), sender));
    auto frame = receiver.try_receive();
    ASSERT_TRUE(frame);
    statuses.push_back(decode_reply(frame->text).response.status);
    EXPECT_GE(gate.held(), frame->hold.bytes());
    EXPECT_GE(frame->hold.bytes(), frame->text.size() * (statuses.back() == 200));
    taken.push_back(std::move(*frame));  // taken from the queue, not yet written
  }
  EXPECT_EQ(statuses, (std::vector<std::uint16_t>{200, 200, 503}));
  taken.clear();
  EXPECT_EQ(gate.held(), 0u);
  EXPECT_EQ(forward(request("/q")).response.status, 200);
}

// A request body is charged from its admission to the end of its exchange, and one that
// does not fit beside the others is answered 503 without reaching the service.
TEST_F(TunnelForwardTest, RequestBodiesAreChargedUntilTheirExchangeEnds) {
  service_.on_http([](const TestRequest& r) {
    TestReply reply = TestReply::text(std::to_string(r.body.size()));
    reply.delay = r.path() == "/slow" ? 1s : 0s;
    return reply;
  });
  client_ = limited({.memory_budget = 2 * 1024 * 1024});
  const auto& gate = *client_->gate();
  const std::string bytes(700 * 1024, 'p');
  auto post = [&](const std::string& path) {
    auto r = request(path, "POST");
    r.body = base64::encode(bytes);
    return r;
  };
  auto [sender, receiver] = make_producer_queue();
  asio::co_spawn(rt_.ioc, handle_forwarded_request(client_, post("/slow"), sender), asio::detached);
  ASSERT_TRUE(service_.wait_for_requests(1, 10s));
  EXPECT_GE(gate.held(), bytes.size());
  log::Capture logs;
  auto refused = forward(post("/second"));
  EXPECT_EQ(refused.response.status, 503);
  EXPECT_TRUE(logs.contains(
      "Vistrel tunnel: request body of 716800 bytes does not fit the memory budget (2097152 "
      "bytes) beside what is under way, sending 503 for r1"));
  EXPECT_EQ(service_.request_count(), 1u);
  std::optional<QueuedFrame> first;
  ASSERT_TRUE(test::eventually([&] { return (first = receiver.try_receive()).has_value(); }, 10s));
  EXPECT_EQ(decode_reply(first->text).response.body, base64::encode(std::to_string(bytes.size())));
  first.reset();
  EXPECT_EQ(gate.held(), 0u);
  EXPECT_EQ(forward(post("/second")).response.body, base64::encode(std::to_string(bytes.size())));
  EXPECT_EQ(gate.held(), 0u);

  // A body decoded with its frame is charged its bytes alone: 1.5 MiB fits where its text
  // and bytes together would not.
  const std::string large(1536 * 1024, 'd');
  auto as_text = request("/third", "POST");
  as_text.body = base64::encode(large);
  EXPECT_EQ(forward(std::move(as_text)).response.status, 503);
  auto as_bytes = request("/third", "POST");
  as_bytes.body_bytes = large;
  EXPECT_EQ(forward(std::move(as_bytes)).response.body,
            base64::encode(std::to_string(large.size())));
  EXPECT_EQ(gate.held(), 0u);

  // One left undecoded for want of room is refused as one that does not fit.
  auto undecoded = request("/third", "POST");
  undecoded.body_refused = 4096;
  log::Capture later;
  EXPECT_EQ(forward(std::move(undecoded)).response.status, 503);
  EXPECT_TRUE(later.contains(
      "Vistrel tunnel: request body of 4096 bytes does not fit the memory budget (2097152 "
      "bytes) beside what is under way, sending 503 for r1"));
  EXPECT_EQ(service_.request_count(), 3u);
}

TEST_F(TunnelForwardTest, AClosedProducerQueueIsLoggedAndNothingWaits) {
  service_.on_http([](const TestRequest&) { return TestReply::text("late"); });
  // Without captures the closure may go at any time: the client and the request are parameters and
  // live in the coroutine frame.
  auto run = [](std::shared_ptr<ForwardClient> client, TunnelRequest r) -> awaitable<void> {
    // The receiver is moved into a block of its own and destroyed there, so the queue has no
    // reader before the handler starts.
    auto [sender, receiver] = make_producer_queue();
    { auto gone = std::move(receiver); }
    auto handle = handle_forwarded_request(std::move(client), std::move(r), std::move(sender));
    co_await std::move(handle);
  };
  // That run returns at all shows that the handler does not wait for a reader that will not come.
  rt_.run(run(client_, request("/")));
  auto messages = logs_.messages();
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
    return m.starts_with("Vistrel tunnel: failed to send response for r1: ");
  }));
}

}  // namespace
}  // namespace zorvane::network
