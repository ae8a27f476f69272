/*
 * Hands idle connections back out to new requests for the same origin, so that they skip
 * connecting and the TLS handshake. put() adds to the back of an origin's list and take() removes
 * from the back, so the front holds the oldest. One mutex guards the whole map.
 */
#include "net/connection_pool.h"

namespace zorvane::net::detail {

using Clock = std::chrono::steady_clock;

std::unique_ptr<KeptConnection> ConnectionPool::take(
    const std::string& origin, const std::shared_ptr<asio::ssl::context>& tls) {
  // Declared outside the locked block, so unfit connections are destroyed, and their sockets
  // closed, after the mutex is released.
  std::vector<std::unique_ptr<KeptConnection>> stale;
  std::unique_ptr<KeptConnection> found;
  {
    std::lock_guard lock(mutex_);
    auto it = idle_.find(origin);
    if (it == idle_.end()) return nullptr;
    auto& list = it->second;
    while (!list.empty() && !found) {
      auto conn = std::move(list.back());
      list.pop_back();
      // A peer verified against trusted roots that have since changed is checked anew.
      if (conn->tls == tls && Clock::now() - conn->idle_since < kIdleLifetime &&
          idle_and_quiet(conn->socket())) {
        found = std::move(conn);
      } else {
        stale.push_back(std::move(conn));
      }
    }
    if (list.empty()) idle_.erase(it);
  }
  return found;
}

void ConnectionPool::put(const std::string& origin, std::unique_ptr<KeptConnection> conn) {
  std::vector<std::unique_ptr<KeptConnection>> dropped;
  std::lock_guard lock(mutex_);
  // Connections to origins no longer called are closed here rather than by a timer.
  const auto now = Clock::now();
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& list = it->second;
    for (auto& c : list)
      if (now - c->idle_since >= kIdleLifetime) dropped.push_back(std::move(c));
    // The moves above left null pointers behind, which the next sweep would dereference.
    std::erase(list, nullptr);
    it = list.empty() ? idle_.erase(it) : std::next(it);
  }
  // Looked up only after the sweep, which may have erased this origin's entry.
  auto& list = idle_[origin];
  if (list.size() >= kMaxIdlePerOrigin) {
    dropped.push_back(std::move(list.front()));
    list.erase(list.begin());
  }
  conn->idle_since = now;
  list.push_back(std::move(conn));
}

void ConnectionPool::shutdown() {
  std::map<std::string, std::vector<std::unique_ptr<KeptConnection>>> closing;
  std::lock_guard lock(mutex_);
  closing.swap(idle_);
}

}  // namespace zorvane::net::detail
