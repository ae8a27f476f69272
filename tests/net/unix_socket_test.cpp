/*
 * Exercises HTTP over a Unix domain socket, first as a single request and then as a streamed
 * reply. Each test starts a server on a socket in its own temporary folder, scripts the reply and
 * runs the client coroutine to its end on a test runtime. The streaming tests with pauses measure
 * when a piece arrives as well as what it holds, so pauses and time limits belong together:
 * whoever changes a pause must check the bounds that follow it. Where a read would outlast the
 * test, a second task closes the shared stream from outside.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/task.h"
#include "net/http_client.h"
#include "support/agent_process.h"
#include "support/runtime.h"
#include "support/test_server.h"

namespace zorvane::net {
namespace {

using namespace std::chrono_literals;
using test::Runtime;
using test::TempDir;
using test::TestReply;
using test::TestRequest;
using test::TestServer;
using Clock = std::chrono::steady_clock;

// The order of the members matters: path is built from dir, and server is given path, so each
// needs the one before it. Destruction runs the other way round, so the server is gone before the
// folder that holds its socket.
struct UnixServer {
  TempDir dir;
  std::string path = (dir.path() / "engine.sock").string();
  TestServer server{{.unix_path = path}};
};

TEST(UnixSocketTest, RequestGoesOverTheSocketWithLocalhostHost) {
  Runtime rt;
  UnixServer s;
  s.server.on_http(
      [](const TestRequest& r) { return TestReply::json(R"({"path":")" + r.target + R"("})"); });
  HttpRequest req;
  req.method = boost::beast::http::verb::post;
  req.url = "/v1.43/containers/abc/start";
  req.timeout = 5s;
  auto res = rt.run(http_request_unix(s.path, req));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->body, R"({"path":"/v1.43/containers/abc/start"})");
  auto seen = s.server.requests().at(0);
  EXPECT_EQ(seen.header("Host"), "localhost");
  // A POST without a body still has to state its length, as 0.
  EXPECT_EQ(seen.header("Content-Length"), "0");

  // The folder exists but no server listens on this name: the failure has to come back as an error
  // with a text.
  auto missing = rt.run(http_request_unix((s.dir.path() / "none.sock").string(), req));
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().message.empty());
}

// Reads until the body ends; each piece with the moment it arrived.
awaitable<std::vector<std::pair<std::string, Clock::time_point>>> read_to_end(HttpStream& stream) {
  std::vector<std::pair<std::string, Clock::time_point>> pieces;
  for (;;) {
    auto piece = co_await stream.read_some();
    if (!piece) {
      // The ASSERT_ macros contain a plain return, which a coroutine may not use, so the failure
      // is recorded and the pieces read so far are returned.
      ADD_FAILURE() << piece.error().message;
      break;
    }
    // An empty piece marks the end of the body; it is not stored, so callers that count pieces do
    // not see it.
    if (piece->empty()) break;
    pieces.emplace_back(*piece, Clock::now());
  }
  co_return pieces;
}

TEST(UnixSocketTest, ChunkedStreamIsReadAsItArrives) {
  Runtime rt;
  UnixServer s;
  s.server.on_http([](const TestRequest&) {
    TestReply reply;
    reply.headers = {{"Content-Type", "application/octet-stream"}};
    reply.chunks = {"line one\n", "line two\n", "line three\n"};
    reply.chunk_pause = 400ms;
    return reply;
  });
  HttpRequest req;
  req.url = "/v1.43/containers/p/logs?follow=true";
  // The captures live in the closure, not in the coroutine frame. The closure is a temporary that
  // lasts until this statement ends, and rt.run gives the result within it, so the references stay
  // valid.
  auto result = rt.run([&]() -> awaitable<std::vector<std::pair<std::string, Clock::duration>>> {
    auto start = Clock::now();
    std::string path = s.path;
    auto stream = co_await http_stream_unix(std::move(path), std::move(req));
    std::vector<std::pair<std::string, Clock::duration>> pieces;
    if (!stream) {
      ADD_FAILURE() << stream.error().message;
      co_return pieces;
    }
    EXPECT_EQ((*stream)->status(), 200u);
    auto read = read_to_end(**stream);
    auto all = co_await std::move(read);
    for (auto& [text, at] : all) pieces.emplace_back(text, at - start);
    co_return pieces;
  }());
  std::string all;
  for (const auto& [text, at] : result) all += text;
  EXPECT_EQ(all, "line one\nline two\nline three\n");
  ASSERT_FALSE(result.empty());
  // The first line is there long before the server sends the last one (800 ms later).
  EXPECT_EQ(result.front().first, "line one\n");
  // One pause is 400 ms, so a client that held the first line back until the second came would
  // miss this limit. The clock started before the connect, so the set-up counts too.
  EXPECT_LT(result.front().second, 350ms);
  EXPECT_GE(result.back().second, 750ms);
}

// Lines that arrived while nobody read are handed over by one read, not one read each.
TEST(UnixSocketTest, ChunksReceivedMeanwhileComeInOneRead) {
  Runtime rt;
  UnixServer s;
  std::string expected;
  std::vector<std::string> lines;
  for (int i = 0; i < 200; ++i) {
    lines.push_back("line " + std::to_string(i) + "\n");
    expected += lines.back();
  }
  s.server.on_http([&](const TestRequest&) {
    TestReply reply;
    reply.chunks = lines;
    return reply;
  });
  HttpRequest req;
  req.url = "/v1.43/containers/p/logs?follow=true";
  auto pieces = rt.run([&]() -> awaitable<std::vector<std::string>> {
    std::string path = s.path;
    auto stream = co_await http_stream_unix(std::move(path), std::move(req));
    std::vector<std::string> got;
    if (!stream) {
      ADD_FAILURE() << stream.error().message;
      co_return got;
    }
    // Nobody reads for 500 ms, which gives the 200 chunks time to pile up on the client's side.
    asio::steady_timer t(co_await asio::this_coro::executor, 500ms);
    co_await t.async_wait(asio::use_awaitable);
    auto read = read_to_end(**stream);
    auto all = co_await std::move(read);
    for (auto& piece : all) got.push_back(piece.first);
    co_return got;
  }());
  std::string all;
  for (const auto& p : pieces) all += p;
  EXPECT_EQ(all, expected);
  // One read for the backlog would do; the bound of 3 leaves room for a late arrival, yet is far
  // below the 200 reads of one per line.
  EXPECT_LE(pieces.size(), 3u);
}

// The coroutine holds its own reference through the wait, so the stream still exists when close()
// is called, even if the reader has let go of it.
awaitable<void> close_after(std::shared_ptr<HttpStream> stream, std::chrono::milliseconds after) {
  asio::steady_timer t(co_await asio::this_coro::executor, after);
  co_await t.async_wait(asio::use_awaitable);
  stream->close();
}

TEST(UnixSocketTest, CloseEndsAPendingReadFromAnotherTask) {
  Runtime rt;
  UnixServer s;
  s.server.on_http([](const TestRequest&) {
    TestReply reply;
    reply.chunks = {"first\n", "never\n"};
    reply.chunk_pause = 30s;
    return reply;
  });
  HttpRequest req;
  req.url = "/logs";
  auto took = rt.run([&]() -> awaitable<Clock::duration> {
    std::string path = s.path;
    auto stream = co_await http_stream_unix(std::move(path), std::move(req));
    if (!stream) {
      ADD_FAILURE() << stream.error().message;
      co_return Clock::duration{};
    }
    auto first = co_await (*stream)->read_some();
    EXPECT_TRUE(first && *first == "first\n");
    std::shared_ptr<HttpStream> shared = std::move(*stream);
    auto ex = co_await asio::this_coro::executor;
    // The closer shares the reader's executor and gets its turn while the read below is suspended.
    spawn_task(ex, "closer", close_after(shared, 100ms));
    auto start = Clock::now();
    auto next = co_await shared->read_some();
    EXPECT_FALSE(next);
    co_return Clock::now() - start;
  }());
  // The server's next chunk is 30 s away, so ending within 5 s shows that close() ended the read.
  EXPECT_LT(took, 5s);
}

TEST(UnixSocketTest, StreamReadsHaveANoProgressLimitUnlessTurnedOff) {
  Runtime rt;
  UnixServer s;
  s.server.on_http([](const TestRequest&) {
    TestReply reply;
    reply.chunks = {"first\n", "much later\n"};
    reply.chunk_pause = 30s;
    return reply;
  });
  auto read_two = [&](std::optional<std::chrono::milliseconds> idle) -> awaitable<std::string> {
    HttpRequest req;
    req.url = "/v1.43/containers/p/logs?follow=true";
    req.idle_timeout = idle;
    std::string path = s.path;
    auto stream = co_await http_stream_unix(std::move(path), std::move(req));
    if (!stream) co_return "open failed: " + stream.error().message;
    auto first = co_await (*stream)->read_some();
    if (!first) co_return "first failed: " + first.error().message;
    // Without a limit the second read would wait for the server: end it from outside.
    std::shared_ptr<HttpStream> shared = std::move(*stream);
    auto ex = co_await asio::this_coro::executor;
    spawn_task(ex, "closer", close_after(shared, 1500ms));
    auto start = Clock::now();
    auto second = co_await shared->read_some();
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::string outcome = second ? "data" : second.error().message;
    co_return outcome + (waited < 1s ? " early" : " late");
  };
  // The 300 ms limit ends the second read well before the closer's 1500 ms; the 1 s mark in
  // read_two tells the two apart.
  EXPECT_EQ(rt.run(read_two(300ms)), "Timeout early");
  // With no limit only the closer ends the wait, after about 1500 ms. The error text is left open;
  // only the timing is checked.
  auto unlimited = rt.run(read_two(std::nullopt));
  EXPECT_NE(unlimited.find(" late"), std::string::npos) << unlimited;
}

}  // namespace
}  // namespace zorvane::net
