/*
 * Drives http_request against local TestServer instances and checks both ends: the response or
 * error the caller gets, and the requests, connections and TLS handshakes the server counted.
 * Tests set a handler with on_http, build an HttpRequest, often through get, and run the call to
 * its end on a Runtime, so the counts are read only once the call has returned. Kept connections
 * and TLS sessions outlive a single call, so several tests depend on the order of their calls. The
 * resumption tests first forget the sessions cached for the host and port they use.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "net/tls_session_cache.h"
#include "support/runtime.h"
#include "support/test_server.h"

namespace zorvane::net {
namespace {

using namespace std::chrono_literals;
using test::CertAndKey;
using test::Runtime;
using test::TestCa;
using test::TestReply;
using test::TestRequest;
using test::TestServer;
using verb = boost::beast::http::verb;
using Clock = std::chrono::steady_clock;

// Everything but the URL keeps its default, and the tests rely on the default method being GET;
// those that need another one change it on the returned request.
HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

// Keeps the order in which the server recorded the headers, which a lookup by name cannot show.
std::vector<std::string> header_names(const TestRequest& r) {
  std::vector<std::string> names;
  for (const auto& [k, v] : r.headers) names.push_back(k);
  return names;
}

TEST(HttpClientTest, HttpsPostCarriesBodyAndHeadersInOrder) {
  Runtime rt;
  TestServer server({.tls = true});
  server.on_http(
      [](const TestRequest& r) { return TestReply::json(R"({"echo":")" + r.body + R"("})", 200); });
  HttpRequest req;
  req.method = verb::post;
  req.url = server.base_url() + "/agent/authenticate?x=1";
  // Deliberately not in alphabetical order, so a client that sorted the names would fail the order
  // check below.
  req.headers = {{"X-Zeta", "z"}, {"Content-Type", "application/json"}, {"X-Alpha", "a"}};
  req.body = "payload";
  // The result holds either a response or an error, so it is tested before it is dereferenced.
  auto res = rt.run(http_request(req));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200u);
  EXPECT_EQ(res->body, R"({"echo":"payload"})");
  EXPECT_EQ(res->header("content-type"), "application/json");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/agent/authenticate?x=1");
  EXPECT_EQ(seen[0].body, "payload");
  // The client adds Host and Content-Length by itself but no User-Agent; the length 7 is the size
  // of "payload".
  EXPECT_EQ(seen[0].header("Host"), server.host_port());
  EXPECT_EQ(seen[0].header("User-Agent"), std::nullopt);
  EXPECT_EQ(seen[0].header("Content-Length"), "7");
  // The client's own two headers come first, then the caller's three in the order given.
  EXPECT_EQ(header_names(seen[0]), (std::vector<std::string>{"Host", "Content-Length", "X-Zeta",
                                                             "Content-Type", "X-Alpha"}));
}

// Calls to one origin share a kept connection until the response ends it or the peer
// drops it; a request lost on a kept connection that the peer closed goes out again on a
// new one.
TEST(HttpClientTest, CallsToOneOriginShareAKeptConnection) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    Runtime rt;
    TestServer server({.tls = tls});
    TestServer other({.tls = tls});
    // How many of the next requests are dropped unanswered. The handler counts it down, so 1 hits
    // only the first try of a call and 2 hits the resend as well.
    std::atomic<int> drop_next{0};
    auto handler = [&](const TestRequest& r) {
      if (drop_next > 0) {
        --drop_next;
        TestReply dropped;
        dropped.drop = true;
        return dropped;
      }
      auto reply = TestReply::text("ok " + r.path());
      if (r.path() == "/last") reply.headers.emplace_back("Connection", "close");
      return reply;
    };
    server.on_http(handler);
    other.on_http(handler);
    // ASSERT_TRUE returns from this lambda alone, so after a failed call the test still goes on to
    // the counts below.
    auto call = [&](const TestServer& s, const std::string& path) {
      auto res = rt.run(http_request(get(s.base_url() + path)));
      ASSERT_TRUE(res) << path << ": " << res.error().message;
      EXPECT_EQ(res->body, "ok " + path);
    };
    for (const char* path : {"/a", "/b", "/c"}) call(server, path);
    call(other, "/x");
    // Three calls in a row fit on one connection; the call to the other server opens one there and
    // adds none here.
    EXPECT_EQ(server.connection_count(), 1u);
    EXPECT_EQ(other.connection_count(), 1u);

    call(server, "/last");  // "Connection: close": not kept
    call(server, "/d");
    // "/last" still travels on the first connection, which its reply then ends, so "/d" opens the
    // second.
    EXPECT_EQ(server.connection_count(), 2u);

    server.cut_connections();  // the peer's idle time limit
    call(server, "/e");
    EXPECT_EQ(server.connection_count(), 3u);

    // Dropped unanswered on the kept connection: sent once more, on a new one.
    drop_next = 1;
    call(server, "/f");
    EXPECT_EQ(server.connection_count(), 4u);
    // Dropped on the new connection as well: the caller gets the failure.
    drop_next = 2;
    auto dropped = rt.run(http_request(get(server.base_url() + "/g")));
    // "/g" is lost on the fourth connection, goes out again on the fifth and is lost there too;
    // there is no third try.
    EXPECT_FALSE(dropped);
    EXPECT_EQ(server.connection_count(), 5u);
    // Dropped tries count as well: "/a", "/b", "/c", "/last", "/d" and "/e" make 6, while "/f" and
    // "/g" go out twice each, so 6 + 4 = 10.
    EXPECT_EQ(server.request_count(), 10u);
  }
}

TEST(HttpClientTest, PostWithoutBodySendsZeroLengthAndGetSendsNone) {
  Runtime rt;
  TestServer server;
  server.on_http([](const TestRequest&) { return TestReply::status_only(204); });
  HttpRequest post = get(server.base_url() + "/p");
  post.method = verb::post;
  ASSERT_TRUE(rt.run(http_request(post)));
  ASSERT_TRUE(rt.run(http_request(get(server.base_url() + "/g"))));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  // A POST without a body states a length of 0, which tells the server that nothing follows; a GET
  // leaves the header out.
  EXPECT_EQ(seen[0].header("Content-Length"), "0");
  EXPECT_FALSE(seen[1].header("Content-Length").has_value());
}

TEST(HttpClientTest, CertificateProblemsFailVerification) {
  const auto& ca = TestCa::get();
  struct Case {
    const char* name;
    CertAndKey cert;
    const char* host;  // host put in the URL
  };
  // The first case fails on its issuer. The other three are issued by the test CA and fail on the
  // name alone, so the chain check and the name check are each proved.
  const Case cases[] = {
      {"untrusted CA", TestCa::untrusted_server(), "127.0.0.1"},
      {"other host name and IP", ca.issue({"other.example"}, {"10.9.9.9"}), "127.0.0.1"},
      // An IP literal must match an IP SAN; a DNS SAN of the same text does not count.
      {"DNS SAN only for IP URL", ca.issue({"127.0.0.1", "localhost"}, {}), "127.0.0.1"},
      {"IP SAN only for name URL", ca.issue({}, {"127.0.0.1"}), "localhost"},
  };
  Runtime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server({.tls = true, .certificate = c.cert});
    server.on_http([](const TestRequest&) { return TestReply::text("secret"); });
    // The host has to come from the case, since the host in the URL is what the certificate is
    // checked against.
    auto url = "https://" + std::string(c.host) + ":" + std::to_string(server.port()) + "/";
    auto res = rt.run(http_request(get(url)));
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().message.find("certificate verify failed"), std::string::npos)
        << res.error().message;
    // The handshake fails before the request is written, so nothing of it reaches the handler.
    EXPECT_EQ(server.request_count(), 0u);
  }
}

// A reply that ends its connection, so that every call needs a new one.
TestReply closing(TestReply reply) {
  reply.headers.emplace_back("Connection", "close");
  return reply;
}

// From the second connection on, the TLS session of an earlier one is resumed (seen by the
// server), and sessions never cross to another host:port.
TEST(HttpClientTest, LaterConnectionsResumeTheTlsSessionOfTheSameHostAndPort) {
  Runtime rt;
  TestServer first({.tls = true});
  TestServer second({.tls = true});
  for (auto* s : {&first, &second}) {
    s->on_http([](const TestRequest&) { return closing(TestReply::json(R"({"ok":true})")); });
    // An earlier test's server may have had the same port.
    detail::forget_cached_sessions("127.0.0.1", std::to_string(s->port()));
  }
  // The replies close their connections; on a kept one the later calls would need no handshake and
  // the list below would have a single entry.
  for (int i = 0; i < 4; ++i) {
    auto res = rt.run(http_request(get(first.base_url() + "/agent/authenticate")));
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->body, R"({"ok":true})");
  }
  EXPECT_EQ(first.connection_count(), 4u);
  // One entry per connection, true where a session was resumed: the first has no session to offer,
  // the other three do.
  EXPECT_EQ(first.tls_handshakes(), (std::vector<bool>{false, true, true, true}));

  // Asked while sessions of the first server are cached, so a cache keyed by host without the port
  // would show up here as a presented ticket.
  ASSERT_TRUE(rt.run(http_request(get(second.base_url() + "/"))));
  EXPECT_EQ(second.tls_handshakes(), std::vector<bool>{false});
  EXPECT_EQ(second.tls_tickets_presented(), 0u);
}

TEST(HttpClientTest, AServerThatDeclinesResumptionStillServesEveryCall) {
  Runtime rt;
  TestServer server({.tls = true, .tls_resumption = false});
  server.on_http([](const TestRequest&) { return closing(TestReply::text("ok")); });
  detail::forget_cached_sessions("127.0.0.1", std::to_string(server.port()));
  for (int i = 0; i < 3; ++i) {
    auto res = rt.run(http_request(get(server.base_url() + "/")));
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->body, "ok");
  }
  EXPECT_EQ(server.tls_handshakes(), (std::vector<bool>{false, false, false}));
  // The client did offer its tickets; each was declined and a full handshake followed.
  EXPECT_EQ(server.tls_tickets_presented(), 2u);
}

// A session made under one name is not offered under another, so a certificate that does
// not fit the second name still fails as on a first connection.
TEST(HttpClientTest, ASessionDoesNotCarryVerificationToAnotherName) {
  Runtime rt;
  // Valid for the DNS name localhost only, with no IP SAN, so the same server passes under one URL
  // and must fail under the other.
  TestServer server({.tls = true, .certificate = TestCa::get().issue({"localhost"}, {})});
  server.on_http([](const TestRequest&) { return closing(TestReply::text("hi")); });
  const auto port = std::to_string(server.port());
  detail::forget_cached_sessions("127.0.0.1", port);
  detail::forget_cached_sessions("localhost", port);
  ASSERT_TRUE(rt.run(http_request(get("https://localhost:" + port + "/"))));
  // This call resumes, which proves that a usable session is in the cache when the address is
  // tried next.
  ASSERT_TRUE(rt.run(http_request(get("https://localhost:" + port + "/"))));
  auto by_ip = rt.run(http_request(get("https://127.0.0.1:" + port + "/")));
  ASSERT_FALSE(by_ip);
  EXPECT_NE(by_ip.error().message.find("certificate verify failed"), std::string::npos)
      << by_ip.error().message;
  // The failed call by address adds nothing to these counts: both handshakes, the one ticket and
  // the two requests belong to the localhost calls.
  EXPECT_EQ(server.tls_handshakes(), (std::vector<bool>{false, true}));
  EXPECT_EQ(server.tls_tickets_presented(), 1u);
  EXPECT_EQ(server.request_count(), 2u);
}

TEST(HttpClientTest, HostNameUrlVerifiesAgainstDnsName) {
  Runtime rt;
  TestServer server({.tls = true});
  server.on_http([](const TestRequest&) { return TestReply::text("hi"); });
  auto res = rt.run(http_request(get("https://localhost:" + std::to_string(server.port()) + "/")));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->body, "hi");
  // Host carries the name from the URL together with the port, not the address the name resolved
  // to.
  EXPECT_EQ(server.requests().at(0).header("Host"), "localhost:" + std::to_string(server.port()));
}

TEST(HttpClientTest, RedirectsAreFollowedWithMethodRules) {
  Runtime rt;
  TestServer server;
  server.on_http([&server](const TestRequest& r) {
    TestReply reply;
    auto p = r.path();
    if (p == "/302") {
      reply.status = 302;
      reply.headers = {{"Location", "/303"}};  // relative
    } else if (p == "/303") {
      reply.status = 303;
      reply.headers = {{"Location", server.base_url() + "/final?q=1"}};  // absolute
    } else if (p == "/307") {
      reply.status = 307;
      // Relative without a leading slash: it replaces the last path segment, so "final" seen from
      // "/307" gives "/final".
      reply.headers = {{"Location", "final"}};
    } else {
      // Echoes method and body, so the final reply also shows what survived the redirects.
      reply = TestReply::text(r.method + " " + r.body);
    }
    return reply;
  });

  struct Case {
    const char* start;
    std::vector<std::string> seen;  // "METHOD target body"
    std::string final_body;
  };
  // A 302 turns the POST into a GET and drops the body, so "data" is gone from "/303" on, while a
  // 307 repeats method and body unchanged. The space after the target stays even when the body is
  // empty.
  const Case cases[] = {
      {"/302", {"POST /302 data", "GET /303 ", "GET /final?q=1 "}, "GET "},
      {"/307", {"POST /307 data", "POST /final data"}, "POST data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    // The cases share one server, so its log is emptied to hold the requests of a single case.
    server.clear_requests();
    HttpRequest req = get(server.base_url() + c.start);
    req.method = verb::post;
    req.body = "data";
    req.headers = {{"Content-Type", "text/plain"}};
    auto res = rt.run(http_request(req));
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 200u);
    EXPECT_EQ(res->body, c.final_body);
    std::vector<std::string> seen;
    for (const auto& r : server.requests())
      seen.push_back(r.method + " " + r.target + " " + r.body);
    EXPECT_EQ(seen, c.seen);
  }
}

TEST(HttpClientTest, RedirectLimitIsAnErrorAndZeroReturnsTheRedirect) {
  Runtime rt;
  TestServer server;
  server.on_http([](const TestRequest&) {
    TestReply reply;
    reply.status = 301;
    reply.headers = {{"Location", "/loop"}};
    return reply;
  });
  // The reply points back to the same path, so nothing but the limit ends the chain.
  HttpRequest req = get(server.base_url() + "/loop");
  req.max_redirects = 3;
  auto res = rt.run(http_request(req));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, "Too many redirects");
  EXPECT_EQ(server.request_count(), 4u);  // the first request and three redirects

  server.clear_requests();
  // Zero turns following off instead of failing at once: the caller gets the 301 itself, after one
  // request.
  req.max_redirects = 0;
  res = rt.run(http_request(req));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 301u);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpClientTest, CrossOriginRedirectDropsCredentials) {
  Runtime rt;
  TestServer target_server;
  target_server.on_http([](const TestRequest&) { return TestReply::text("there"); });
  TestServer server;
  server.on_http([&](const TestRequest&) {
    TestReply reply;
    reply.status = 302;
    // Another port is already another origin, even when scheme and host are the same.
    reply.headers = {{"Location", target_server.base_url() + "/x"}};
    return reply;
  });
  HttpRequest req = get(server.base_url() + "/");
  req.headers = {{"Authorization", "Bearer s3cret"}, {"X-Keep", "1"}};
  auto res = rt.run(http_request(req));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer s3cret");
  auto there = target_server.requests().at(0);
  // Only the credential is held back; an ordinary header such as X-Keep still travels on.
  EXPECT_FALSE(there.header("Authorization").has_value());
  EXPECT_EQ(there.header("X-Keep"), "1");
}

// Where a redirect may take the agent's credentials, checked on what the second server
// receives.
TEST(HttpClientTest, RedirectsKeepCredentialsWithTheirOrigin) {
  Runtime rt;
  TestServer second_tls({.tls = true});
  TestServer second_plain;
  for (auto* s : {&second_tls, &second_plain}) {
    s->on_http([](const TestRequest& r) { return TestReply::text("there " + r.body); });
  }
  TestServer first({.tls = true});
  std::string location;  // where the next first-server redirect goes
  unsigned status = 302;
  first.on_http([&](const TestRequest& r) {
    if (r.path() == "/final") return TestReply::text("here " + r.body);
    TestReply reply;
    reply.status = status;
    reply.headers = {{"Location", location}};
    return reply;
  });
  struct Case {
    const char* name;
    unsigned status;
    std::string location;
    bool secret_body;
    TestServer* lands_on;  // null: the request must fail
    bool credentials_kept;
    std::string body_seen;
  };
  // The same server and port under another name. The request lands on the first server again, yet
  // the origin differs, so the credentials must stay behind.
  const std::string other_host = "https://localhost:" + std::to_string(first.port()) + "/final";
  // Credential headers go along only within one origin, and a body marked as secret is not re-sent
  // to another. A 303 to another origin works even with such a body, since the GET that follows
  // carries none, whereas a 307 would repeat it and so fails. The step from https to http fails
  // although its body is not marked and a 302 would drop it.
  const Case cases[] = {
      {"same origin, new path", 302, "/final", false, &first, true, ""},
      {"same origin 307 re-sends the secret body", 307, "/final", true, &first, true, "secret"},
      {"other host", 302, other_host, false, &first, false, ""},
      {"other port", 302, second_tls.base_url() + "/x", false, &second_tls, false, ""},
      {"other origin 303 drops the body", 303, second_tls.base_url() + "/x", true, &second_tls,
       false, ""},
      {"other origin 307 with a secret body", 307, second_tls.base_url() + "/x", true, nullptr,
       false, ""},
      {"other origin 307 with a plain body", 307, second_tls.base_url() + "/x", false, &second_tls,
       false, "secret"},
      {"https to http", 302, second_plain.base_url() + "/x", false, nullptr, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto* s : {&first, &second_tls, &second_plain}) s->clear_requests();
    // The first server's handler reads status and location through references, so both are set
    // before the call that uses them.
    status = c.status;
    location = c.location;
    HttpRequest req = get(first.base_url() + "/start");
    req.method = verb::post;
    req.body = "secret";
    // The body text is the same in every case and this flag alone marks it, as the plain body case
    // shows by carrying that text to the other origin.
    req.body_holds_secret = c.secret_body;
    req.headers = {{"Agent-Id", "agent-1"},
                   {"Agent-Secret", "s3cret"},
                   {"Authorization", "Bearer t"},
                   {"Cookie", "c=1"},
                   {"X-Keep", "1"}};
    auto res = rt.run(http_request(req));
    if (c.lands_on == nullptr) {
      EXPECT_FALSE(res);
      // The first server saw just "/start", and the sum of 0 shows that the call gave up before
      // sending anything to the target.
      EXPECT_EQ(first.request_count(), 1u);
      EXPECT_EQ(second_tls.request_count() + second_plain.request_count(), 0u);
      continue;
    }
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 200u);
    // When the first server is also the target, it has logged "/start" too, so the request to
    // check is the last one.
    auto seen = c.lands_on->requests().back();
    EXPECT_EQ(seen.body, c.body_seen);
    EXPECT_EQ(seen.header("X-Keep"), "1");
    for (const char* name : {"Agent-Id", "Agent-Secret", "Authorization", "Cookie"}) {
      EXPECT_EQ(seen.header(name).has_value(), c.credentials_kept) << name;
    }
  }
}

TEST(HttpClientTest, NoProgressLimitEndsAStallButNotASlowSteadyBody) {
  Runtime rt;
  TestServer server({.tls = true});
  server.on_http([](const TestRequest& r) {
    TestReply reply;
    if (r.path() == "/stall") {
      // The first chunk brings the head and some body through; the 30 s pause before the second is
      // far beyond the idle limit and the 5 s bound below.
      reply.chunks = {"head", "never"};
      reply.chunk_pause = 30s;
    } else {
      reply.chunks = std::vector<std::string>(12, "piece;");
      reply.chunk_pause = 100ms;
    }
    return reply;
  });
  HttpRequest stall = get(server.base_url() + "/stall");
  // Limits the time without progress, not the whole call: it starts over when bytes arrive.
  stall.idle_timeout = 400ms;
  auto start = Clock::now();
  auto res = rt.run(http_request(stall));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, "Timeout");
  EXPECT_EQ(res.error().status, 200u);  // the head had arrived: a lost body
  EXPECT_LT(Clock::now() - start, 5s);

  // 1.2 s in all, never 400 ms without a byte.
  HttpRequest steady = get(server.base_url() + "/steady");
  steady.idle_timeout = 400ms;
  res = rt.run(http_request(steady));
  ASSERT_TRUE(res) << res.error().message;
  // 12 pieces of 6 bytes make 72, so a body cut short would show.
  EXPECT_EQ(res->body.size(), 12 * std::string("piece;").size());
}

// Both limits end an exchange with a peer that accepted and never sent a byte.
TEST(HttpClientTest, TimeLimitCoversAServerThatNeverAnswers) {
  Runtime rt;
  for (bool tls : {false, true}) {
    for (bool no_progress : {false, true}) {
      SCOPED_TRACE(std::string(tls ? "https" : "http") + (no_progress ? " no-progress" : " whole"));
      TestServer server({.tls = tls});
      server.on_http([](const TestRequest&) {
        TestReply reply = TestReply::text("late");
        reply.delay = 30s;
        return reply;
      });
      HttpRequest req = get(server.base_url() + "/");
      // Just one of the two limits is set in each pass, so neither can succeed on the strength of
      // the other.
      req.timeout = no_progress ? std::nullopt : std::optional(300ms);
      req.idle_timeout = no_progress ? std::optional(300ms) : std::nullopt;
      auto start = Clock::now();
      auto res = rt.run(http_request(req));
      auto took = Clock::now() - start;
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().message, "Timeout");
      // No head arrived, so there is no status to report, unlike for the stalled body in the test
      // above.
      EXPECT_FALSE(res.error().status.has_value());
      // The lower bound leaves 10 ms of slack under the 300 ms limit; the upper one is far below
      // the 30 s delay, so the late answer cannot be what ended the call.
      EXPECT_GE(took, 290ms);
      EXPECT_LT(took, 2s);
    }
  }
}

TEST(HttpClientTest, TransportFailuresAreErrors) {
  Runtime rt;
  {
    // Stopped by hand, it refuses connections; its destructor then stops it again, after its
    // thread has run out of work.
    TestServer gone;
    gone.stop();
    auto refused = rt.run(http_request(get(gone.base_url() + "/")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Connection refused");
  }

  TestServer server;
  server.on_http([](const TestRequest& r) {
    TestReply reply = TestReply::text(std::string(1000, 'x'));
    reply.drop = r.path() == "/drop";
    return reply;
  });
  auto dropped = rt.run(http_request(get(server.base_url() + "/drop")));
  ASSERT_FALSE(dropped);
  EXPECT_FALSE(dropped.error().message.empty());

  HttpRequest limited = get(server.base_url() + "/big");
  // The body has 1000 bytes: a limit of 999 fails and one of exactly 1000 passes, so the limit is
  // inclusive.
  limited.body_limit = 999;
  auto too_big = rt.run(http_request(limited));
  ASSERT_FALSE(too_big);
  EXPECT_NE(too_big.error().message.find("body limit"), std::string::npos)
      << too_big.error().message;
  limited.body_limit = 1000;
  EXPECT_TRUE(rt.run(http_request(limited)));

  auto bad_scheme = rt.run(http_request(get("ftp://127.0.0.1/")));
  ASSERT_FALSE(bad_scheme);
  HttpRequest injected = get(server.base_url() + "/");
  // The value contains a line break, which on the wire would end this header and start a second
  // one; the call has to fail instead.
  injected.headers = {{"X-A", "1\r\nX-Injected: 1"}};
  EXPECT_FALSE(rt.run(http_request(injected)));
}

// A peer may carry out a request and then drop the connection unanswered: only a request
// that is safe to repeat goes out a second time.
TEST(HttpClientTest, OnlyIdempotentRequestsAreResentWhenAKeptConnectionDropsThem) {
  struct Case {
    verb method;
    bool resent;
  };
  // PUT and DELETE are idempotent in HTTP, as doing them twice is meant to leave the same state as
  // doing them once; POST and PATCH carry no such promise.
  const Case cases[] = {{verb::get, true},   {verb::head, true},    {verb::options, true},
                        {verb::put, true},   {verb::delete_, true}, {verb::post, false},
                        {verb::patch, false}};
  Runtime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(boost::beast::http::to_string(c.method)));
    TestServer server;
    std::atomic<int> drop_next{0};
    server.on_http([&](const TestRequest&) {
      TestReply reply = TestReply::text("ok");
      // The exchange reads and clears the flag in one step, so a single request is dropped and a
      // resend gets its answer.
      reply.drop = drop_next.exchange(0) > 0;
      return reply;
    });
    // Leaves a kept connection behind for the next request, without which there would be no resend
    // to test.
    ASSERT_TRUE(rt.run(http_request(get(server.base_url() + "/warm"))));
    drop_next = 1;
    HttpRequest req = get(server.base_url() + "/x");
    req.method = c.method;
    auto res = rt.run(http_request(std::move(req)));
    EXPECT_EQ(res.has_value(), c.resent);
    // The warm-up, the dropped try and, where allowed, the resend make 3 requests, otherwise 2.
    // The resend needs a second connection because the first is gone.
    EXPECT_EQ(server.request_count(), c.resent ? 3u : 2u);
    EXPECT_EQ(server.connection_count(), c.resent ? 2u : 1u);
  }
}

// A reply that is not 2xx keeps its first 64 KiB, however much more the peer sends, with
// and without a sink for 2xx bodies.
TEST(HttpClientTest, ANon2xxBodyIsCutAt64KiB) {
  Runtime rt;
  TestServer server;
  // A quarter of what is kept, so the cut falls exactly after the fourth piece.
  std::string piece(16 * 1024, 'e');
  // A repeating alphabet shows lost or swapped bytes that a single letter would hide. 16384 leaves
  // 4 when divided by 26, so a piece ends in "abcd" and the next starts at "a" again.
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>('a' + i % 26);
  server.on_http([&](const TestRequest&) {
    TestReply reply;
    reply.status = 404;
    // 3.2 MB over 40 s: far more than is kept, and longer than the call may take.
    reply.chunks = std::vector<std::string>(200, piece);
    reply.chunk_pause = 200ms;
    return reply;
  });
  for (bool with_sink : {false, true}) {
    SCOPED_TRACE(with_sink ? "sink" : "no sink");
    HttpRequest req = get(server.base_url() + "/missing");
    // Half of the 40 s the whole body needs: a call that read to the end would time out, so
    // success shows that it stops once it has enough.
    req.timeout = 20s;
    // Declared outside the if because the sink refers to it until the call ends.
    std::size_t sunk = 0;
    if (with_sink) {
      req.body_sink = [&sunk](std::string_view p) -> awaitable<bool> {
        sunk += p.size();
        co_return true;
      };
    }
    auto res = rt.run(http_request(std::move(req)));
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 404u);
    std::string expected;
    while (expected.size() < 64 * 1024) expected += piece;
    EXPECT_EQ(res->body, expected.substr(0, 64 * 1024));
    // The sink gets nothing of a 404 body; the kept part is in the response in both passes.
    EXPECT_EQ(sunk, 0u);
  }
}

}  // namespace
}  // namespace zorvane::net
