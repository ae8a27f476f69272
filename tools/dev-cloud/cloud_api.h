#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dev-cloud/server.h"

namespace zorvane::devcloud {

// The cloud REST API on 127.0.0.1 over TLS with `certificate`. Every endpoint the agent
// calls answers with a scripted reply (defaults below); every request is recorded.
//
//   CloudApi cloud(certificate);
//   cloud.set_reply("POST", "/agent/authenticate", Reply::status_only(500));
//   env["ZORVANE_API_URL"] = cloud.base_url();
class CloudApi {
 public:
  static constexpr const char* kAuthenticate = "/agent/authenticate";
  static constexpr const char* kPrograms = "/agent/authenticated/programs";
  static constexpr const char* kReportStatus = "/agent/authenticated/programs/report-status";
  static constexpr const char* kAddLog = "/agent/authenticated/builds/add-log";
  static constexpr const char* kSetFailed = "/agent/authenticated/builds/set-status/failed";
  static constexpr const char* kSetCompleted = "/agent/authenticated/builds/set-status/completed";
  static constexpr const char* kLocalState = "/agent/authenticated/local-state";
  static constexpr const char* kCloudLinkConfig = "/agent/authenticated/cloud-link/config";
  static constexpr const char* kRelaysNotify =
      "/agent/authenticated/relays/notify-associated-relay-changes-are-completed";
  static constexpr const char* kChannels = "/agent/authenticated/web-socket-channels";

  using Handler = std::function<Reply(const Request&)>;

  // tls_resumption false: every TLS session a client presents is declined (full handshakes).
  explicit CloudApi(const CertAndKey& certificate, bool tls_resumption = true);

  std::string base_url() const { return server_.base_url(); }
  Server& server() { return server_; }

  // The reply of one endpoint ("POST", "/agent/authenticate"), kept until replaced.
  void set_reply(const std::string& method, const std::string& path, Reply reply);
  // A reply computed per request.
  void set_handler(const std::string& method, const std::string& path, Handler handler);
  // The authorization reply: 200 with these credentials (the default uses
  // kDefaultChannel / kDefaultToken and two tunnel tokens).
  void set_authorize_ok(const std::string& channel, const std::string& token,
                        const std::string& consumer_token = "tunnel-consumer-token",
                        const std::string& producer_token = "tunnel-producer-token");

  // Serves `bytes` at GET /bundles/<name> (as the cloud's bundle storage would); returns
  // the bundle's URL.
  std::string host_bundle(const std::string& name, std::string bytes);

  // Requests received, all or those of one path.
  std::vector<Request> requests() const { return server_.requests(); }
  std::vector<Request> requests(const std::string& path) const;
  std::size_t count(const std::string& path) const { return requests(path).size(); }
  bool wait_for(const std::string& path, std::size_t n, std::chrono::milliseconds timeout) const;

  static constexpr const char* kDefaultChannel = "agent-1-cc";
  static constexpr const char* kDefaultToken = "cc-token+/=";

  // The body of a successful authorization.
  static std::string authorize_body(const std::string& channel, const std::string& token,
                                    const std::string& consumer_token,
                                    const std::string& producer_token);

 private:
  Reply answer(const Request& request);

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Handler> handlers_;
  Server server_;
};

}  // namespace zorvane::devcloud
