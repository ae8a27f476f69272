/*
 * Answers the agent's REST calls from a table of handlers keyed by method and path. The
 * constructor fills the table with default replies and then connects the server to answer, which
 * looks up the handler for each request. Fixed replies are stored as handlers too, so there is one
 * lookup path. A mutex guards the table, which lets replies be replaced while requests arrive; the
 * request record is kept by the server.
 */
#include "dev-cloud/cloud_api.h"

#include <boost/json.hpp>
#include <thread>

namespace zorvane::devcloud {

namespace json = boost::json;

std::string CloudApi::authorize_body(const std::string& channel, const std::string& token,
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

CloudApi::CloudApi(const CertAndKey& certificate, bool tls_resumption)
    : server_(ServerOptions{
          .tls = true, .certificate = certificate, .tls_resumption = tls_resumption}) {
  set_authorize_ok(kDefaultChannel, kDefaultToken);
  set_reply("GET", kPrograms, Reply::json(R"({"programs":[]})"));
  for (const char* path :
       {kReportStatus, kAddLog, kSetFailed, kSetCompleted, kLocalState, kRelaysNotify}) {
    set_reply("POST", path, Reply::json("{}"));
  }
  set_reply("GET", kCloudLinkConfig, Reply::json("{}"));
  set_reply("GET", kChannels, Reply::json("[]"));
  server_.on_http([this](const Request& r) { return answer(r); });
}

// The name goes into the URL as given, and hosting the same name again replaces the earlier bytes.
std::string CloudApi::host_bundle(const std::string& name, std::string bytes) {
  Reply reply;
  reply.headers = {{"Content-Type", "application/zip"}};
  reply.body = std::move(bytes);
  set_reply("GET", "/bundles/" + name, std::move(reply));
  return base_url() + "/bundles/" + name;
}

// The handler owns the reply and returns a copy for each request, so it can be served repeatedly.
void CloudApi::set_reply(const std::string& method, const std::string& path, Reply reply) {
  set_handler(method, path, [reply = std::move(reply)](const Request&) { return reply; });
}

void CloudApi::set_handler(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard l(mutex_);
  handlers_[{method, path}] = std::move(handler);
}

void CloudApi::set_authorize_ok(const std::string& channel, const std::string& token,
                                const std::string& consumer_token,
                                const std::string& producer_token) {
  set_reply("POST", kAuthenticate,
            Reply::json(authorize_body(channel, token, consumer_token, producer_token)));
}

// The handler is copied under the lock and run after it is released. A slow handler then blocks no
// other lookup, and a handler may itself call set_handler without deadlocking.
Reply CloudApi::answer(const Request& request) {
  Handler handler;
  {
    std::lock_guard l(mutex_);
    auto it = handlers_.find({request.method, request.path()});
    if (it == handlers_.end()) return Reply::json(R"({"message":"Not Found"})", 404);
    handler = it->second;
  }
  return handler(request);
}

std::vector<Request> CloudApi::requests(const std::string& path) const {
  std::vector<Request> out;
  for (auto& r : server_.requests())
    if (r.path() == path) out.push_back(r);
  return out;
}

// Polls every 20 ms for at least n recorded requests. The count is tested before the deadline, so
// a zero timeout still checks once and n = 0 succeeds immediately.
bool CloudApi::wait_for(const std::string& path, std::size_t n,
                        std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (count(path) >= n) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace zorvane::devcloud
