#include "net/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>

#include "support/raw_http.h"
#include "support/runtime.h"

namespace zorvane::net {
namespace {

using namespace std::chrono_literals;
using test::raw_request;
using test::RawHttpClient;

// A server on 127.0.0.1:0 that echoes method and target, served on a test runtime.
struct Served {
  explicit Served(HttpServerLimits limits = {}) {
    auto bound =
        HttpServer::bind(rt.ioc.get_executor(), {asio::ip::address_v4::loopback(), 0}, limits);
    EXPECT_TRUE(bound) << bound.error().message();
    server = *bound;
    port = server->local_endpoint().port();
    HttpServer::Handler handler = [this](ServerRequest r) -> awaitable<ServerResponse> {
      ++handled;
      co_return ServerResponse{200, "text/plain", r.method + " " + r.target};
    };
    done = asio::co_spawn(rt.ioc, server->serve(std::move(handler)), asio::use_future);
  }
  ~Served() {
    server->stop();
    if (done.valid()) {
      EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    }
  }

  test::Runtime rt;
  std::shared_ptr<HttpServer> server;
  std::uint16_t port = 0;
  std::atomic<int> handled{0};
  std::future<error_code> done;
};

TEST(HttpServerTest, KeepAlivePipeliningHeadAndDiscardedBodies) {
  Served s;
  RawHttpClient c(s.port);
  ASSERT_TRUE(c.connected());
  // Two pipelined requests, the first with a body that must not be taken for a request.
  ASSERT_TRUE(c.send(raw_request("POST", "/a?x=1", "GET /smuggled HTTP/1.1\r\n\r\n", false) +
                     raw_request("GET", "/b", {}, false)));
  auto first = c.read(5s);
  auto second = c.read(5s);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "POST /a?x=1");
  EXPECT_EQ(second->body, "GET /b");
  EXPECT_TRUE(second->keep_alive);
  EXPECT_EQ(first->header("Content-Length"), "11");
  EXPECT_EQ(first->header("Content-Type"), "text/plain");

  // HEAD gets the head of the GET answer, with its length, and no body.
  ASSERT_TRUE(c.send(raw_request("HEAD", "/c", {}, false)));
  auto head = c.read(5s, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("Content-Length"), "7");
  EXPECT_EQ(head->body, "");
  // The connection is still usable, so no stray body bytes were sent after the head.
  ASSERT_TRUE(c.send(raw_request("GET", "/d")));
  auto last = c.read(5s);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "GET /d");
  EXPECT_TRUE(c.wait_closed(5s));  // Connection: close honoured
  EXPECT_EQ(s.handled.load(), 4);
}

TEST(HttpServerTest, OversizedBodyIsAnsweredThenTheConnectionCloses) {
  HttpServerLimits limits;
  limits.body_limit = 64 * 1024;
  Served s(limits);
  RawHttpClient c(s.port);
  // Declares 1 GB and sends 200 KiB of it: answered without waiting for the rest.
  ASSERT_TRUE(c.send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n"));
  c.send(std::string(200 * 1024, 'x'));
  auto r = c.read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, "POST /up");
  EXPECT_FALSE(r->keep_alive);
  EXPECT_TRUE(c.wait_closed(5s));
}

TEST(HttpServerTest, SlowAndIdleClientsAreCutAtTheRequestTimeout) {
  HttpServerLimits limits;
  limits.request_timeout = 300ms;
  Served s(limits);
  RawHttpClient idle(s.port);
  RawHttpClient slow(s.port);
  ASSERT_TRUE(slow.send("GET /slow HTTP/1.1\r\nHost: x\r\n"));  // head never finished
  EXPECT_TRUE(idle.wait_closed(5s));
  EXPECT_TRUE(slow.wait_closed(5s));
  EXPECT_EQ(s.handled.load(), 0);
  // A well-behaved client is still served.
  auto ok = test::http_exchange(s.port, "GET", "/fine");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "GET /fine");
}

TEST(HttpServerTest, OversizedHeadIsRefusedByClosing) {
  Served s;
  RawHttpClient c(s.port);
  c.send("GET / HTTP/1.1\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n");
  EXPECT_TRUE(c.wait_closed(5s));
  EXPECT_EQ(s.handled.load(), 0);
}

TEST(HttpServerTest, ConnectionsBeyondTheLimitWaitForAFreeSlot) {
  HttpServerLimits limits;
  limits.max_connections = 2;
  Served s(limits);
  auto a = std::make_unique<RawHttpClient>(s.port);
  RawHttpClient b(s.port);
  RawHttpClient c(s.port);  // the kernel accepts it; the server does not take it yet
  ASSERT_TRUE(a->send(raw_request("GET", "/a", {}, false)));
  ASSERT_TRUE(a->read(5s));
  ASSERT_TRUE(c.send(raw_request("GET", "/c")));
  EXPECT_FALSE(c.read(500ms));  // bounded wait: nothing may come while both slots are held
  EXPECT_LE(s.server->connections(), 2u);
  a.reset();  // frees a slot
  auto r = c.read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /c");
}

TEST(HttpServerTest, BindFailsOnAPortInUseAndStopEndsServing) {
  Served s;
  auto again =
      HttpServer::bind(s.rt.ioc.get_executor(), {asio::ip::address_v4::loopback(), s.port});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), asio::error::address_in_use);
  RawHttpClient open(s.port);
  ASSERT_TRUE(open.connected());
  ASSERT_TRUE(open.send(raw_request("GET", "/x", {}, false)));
  ASSERT_TRUE(open.read(5s));
  s.server->stop();
  EXPECT_TRUE(open.wait_closed(5s));  // open connections are closed too
  ASSERT_EQ(s.done.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(s.done.get());
}

}  // namespace
}  // namespace zorvane::net
