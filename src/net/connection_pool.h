#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/transport.h"

namespace zorvane::net::detail {

// How many idle connections an origin keeps and for how long. One kept for less than
// `unchecked` is taken without a look at its socket (a syscall per request under load).
struct PoolBounds {
  std::size_t max_idle_per_origin = 0;
  std::chrono::steady_clock::duration lifetime{};
  std::chrono::steady_clock::duration unchecked{};
};

// Idle kept-alive connections by origin, the newest last. `Ptr` owns a connection with an
// `idle_since` time stamp; a connection dropped from here is closed by its owner (or its
// destructor). Not locked: the owner guards it.
template <typename Ptr>
class KeptConnections {
 public:
  using Clock = std::chrono::steady_clock;

  explicit KeptConnections(PoolBounds bounds) : bounds_(bounds) {}

  // The newest connection to `origin` within its lifetime that `fit(conn, look)` accepts,
  // `look` being false while its socket need not be checked. The ones passed over go to
  // `stale`.
  template <typename Fit>
  Ptr take(const std::string& origin, Fit&& fit, std::vector<Ptr>& stale) {
    auto it = idle_.find(origin);
    if (it == idle_.end()) return nullptr;
    auto& list = it->second;
    const auto now = Clock::now();
    // The list stays when it empties: the next put to this origin finds it again.
    while (!list.empty()) {
      Ptr conn = std::move(list.back());
      list.pop_back();
      const auto idle = now - conn->idle_since;
      if (idle < bounds_.lifetime && fit(*conn, idle >= bounds_.unchecked)) return conn;
      stale.push_back(std::move(conn));
    }
    return nullptr;
  }

  // Keeps `conn` as the newest for `origin`; the oldest beyond the bound and any past their
  // lifetime go to `dropped`. Connections to origins no longer called are closed here
  // rather than by a timer.
  void put(const std::string& origin, Ptr conn, std::vector<Ptr>& dropped) {
    const auto now = Clock::now();
    auto here = idle_.try_emplace(origin).first;
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& list = it->second;
      for (auto& c : list)
        if (now - c->idle_since >= bounds_.lifetime) dropped.push_back(std::move(c));
      std::erase(list, nullptr);
      it = list.empty() && it != here ? idle_.erase(it) : std::next(it);
    }
    auto& list = here->second;
    if (list.size() >= bounds_.max_idle_per_origin) {
      dropped.push_back(std::move(list.front()));
      list.erase(list.begin());
    }
    conn->idle_since = now;
    list.push_back(std::move(conn));
  }

  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& [origin, list] : idle_) n += list.size();
    return n;
  }

  // Every kept connection, handed over to be closed.
  std::map<std::string, std::vector<Ptr>> release() { return std::exchange(idle_, {}); }

 private:
  PoolBounds bounds_;
  std::map<std::string, std::vector<Ptr>> idle_;
};

// Connections to the cloud are kept open between calls: a call every few seconds on a new
// TLS connection cost more CPU than everything else the agent does while idle. Bounded
// per origin and in age; the peer may close a kept one at any time.
inline constexpr PoolBounds kCloudPoolBounds{4, std::chrono::seconds(30), {}};

struct KeptConnection : ClientStream {
  std::shared_ptr<asio::ssl::context> tls;  // the context that verified the peer
  std::chrono::steady_clock::time_point idle_since{};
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
  // Keeps `conn` for the next request to `origin`.
  void put(const std::string& origin, std::unique_ptr<KeptConnection> conn);

 private:
  void shutdown() override;

  std::mutex mutex_;
  KeptConnections<std::unique_ptr<KeptConnection>> idle_{kCloudPoolBounds};
};

}  // namespace zorvane::net::detail
