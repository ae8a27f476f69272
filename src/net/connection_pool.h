#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/transport.h"

namespace zorvane::net::detail {

// Connections to the cloud are kept open between calls: a call every few seconds on a new
// TLS connection cost more CPU than everything else the agent does while idle. Bounded
// per origin and in age; the peer may close a kept one at any time.
inline constexpr std::size_t kMaxIdlePerOrigin = 4;
inline constexpr auto kIdleLifetime = std::chrono::seconds(30);

struct KeptConnection {
  std::shared_ptr<asio::ssl::context> tls;  // the context that verified the peer
  std::optional<Socket> plain;
  std::optional<TlsStream> secure;
  std::chrono::steady_clock::time_point idle_since{};

  Socket& socket() { return plain ? *plain : secure->next_layer(); }
};

// The kept connections of one io_context; they close when it shuts down, before the
// services their sockets need.
class ConnectionPool final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ConnectionPool(asio::execution_context& context) : service(context) {}

  // The newest kept connection to `origin` that is still fit for a request, if any.
  std::unique_ptr<KeptConnection> take(const std::string& origin,
                                       const std::shared_ptr<asio::ssl::context>& tls);
  // Keeps `conn` for the next request to `origin`; the oldest beyond the bound and any
  // past their lifetime are closed.
  void put(const std::string& origin, std::unique_ptr<KeptConnection> conn);

 private:
  void shutdown() override;

  std::mutex mutex_;
  std::map<std::string, std::vector<std::unique_ptr<KeptConnection>>> idle_;
};

}  // namespace zorvane::net::detail
