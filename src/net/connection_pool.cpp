#include "net/connection_pool.h"

namespace zorvane::net::detail {

std::unique_ptr<KeptConnection> ConnectionPool::take(
    const std::string& origin, const std::shared_ptr<asio::ssl::context>& tls) {
  std::vector<std::unique_ptr<KeptConnection>> stale;  // closed once the lock is released
  std::lock_guard lock(mutex_);
  // A peer verified against trusted roots that have since changed is checked anew.
  return idle_.take(
      origin,
      [&](KeptConnection& conn, bool) { return conn.tls == tls && idle_and_quiet(conn.socket()); },
      stale);
}

void ConnectionPool::put(const std::string& origin, std::unique_ptr<KeptConnection> conn) {
  std::vector<std::unique_ptr<KeptConnection>> dropped;
  std::lock_guard lock(mutex_);
  idle_.put(origin, std::move(conn), dropped);
}

void ConnectionPool::shutdown() {
  std::map<std::string, std::vector<std::unique_ptr<KeptConnection>>> closing;
  std::lock_guard lock(mutex_);
  closing = idle_.release();
}

}  // namespace zorvane::net::detail
