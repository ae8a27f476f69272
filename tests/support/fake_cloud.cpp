/*
 * Answers a test's HTTPS requests from a table that maps a method and a path to a handler. The
 * constructor fills the table with successful defaults and then has the server pass its HTTP
 * requests to answer(), which looks the pair up under mutex_. A test overrides single entries
 * while the server runs, and checks what the server recorded with requests() and wait_for().
 */
#include "support/fake_cloud.h"

#include <boost/json.hpp>

#include <thread>

namespace zorvane::test {

namespace json = boost::json;


std::string FakeCloud::authorize_body(const std::string& channel, const std::string& token,
                                      const std::string& consumer_token,
                                      const std::string& producer_token) {
  json::object cc;
  cc["channel"] = channel;
  cc["token"] = token;
  json::object tunnel;
  tunnel["consumerToken"] = consumer_token;
  tunnel["producerToken"] = producer_token;
  json::object body;
  body["commandAndControlChannel"] = std::move(cc);
  body["vistrelTunnel"] = std::move(tunnel);
  return json::serialize(body);
}

FakeCloud::FakeCloud() : server_(TestServerOptions{.tls = true}) {
  // The defaults go in before on_http() connects answer(), so the first request already finds its
  // entry.
  set_authorize_ok(kDefaultChannel, kDefaultToken);
  set_reply("GET", kPrograms, TestReply::json(R"({"programs":[]})"));
  for (const char* path : {kReportStatus, kAddLog, kSetFailed, kSetCompleted, kLocalState,
                           kRelaysNotify}) {
    set_reply("POST", path, TestReply::json("{}"));
  }
  set_reply("GET", kCloudLinkConfig, TestReply::json("{}"));
  set_reply("GET", kChannels, TestReply::json("[]"));
  server_.on_http([this](const TestRequest& r) { return answer(r); });
}

std::string FakeCloud::host_bundle(const std::string& name, std::string bytes) {
  TestReply reply;
  reply.headers = {{"Content-Type", "application/zip"}};
  reply.body = std::move(bytes);
  set_reply("GET", "/bundles/" + name, std::move(reply));
  return base_url() + "/bundles/" + name;
}

void FakeCloud::set_reply(const std::string& method, const std::string& path, TestReply reply) {
  // The closure owns the reply and hands out a copy per call, so one entry serves repeated
  // requests.
  set_handler(method, path, [reply = std::move(reply)](const TestRequest&) { return reply; });
}

void FakeCloud::set_handler(const std::string& method, const std::string& path,
                            Handler handler) {
  std::lock_guard l(mutex_);
  handlers_[{method, path}] = std::move(handler);
}

void FakeCloud::set_authorize_ok(const std::string& channel, const std::string& token,
                                 const std::string& consumer_token,
                                 const std::string& producer_token) {
  set_reply("POST", kAuthenticate,
            TestReply::json(authorize_body(channel, token, consumer_token, producer_token)));
}

TestReply FakeCloud::answer(const TestRequest& request) {
  Handler handler;
  {
    std::lock_guard l(mutex_);
    // Method and path must both match: a GET to a path that has only a POST entry gets the 404.
    auto it = handlers_.find({request.method, request.path()});
    if (it == handlers_.end()) return TestReply::json(R"({"message":"Not Found"})", 404);
    // Copied so that the handler runs after the lock is released; it may then call set_handler()
    // itself, and a slow one does not block other lookups.
    handler = it->second;
  }
  return handler(request);
}

std::vector<TestRequest> FakeCloud::requests(const std::string& path) const {
  std::vector<TestRequest> out;
  for (auto& r : server_.requests())
    if (r.path() == path) out.push_back(r);
  return out;
}

bool FakeCloud::wait_for(const std::string& path, std::size_t n,
                         std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Counted before the clock is read, so even a zero timeout gets one check.
    if (count(path) >= n) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace zorvane::test
