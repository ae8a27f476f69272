#include "net/tls_session_cache.h"

#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace zorvane::net::detail {

namespace {

struct SessionFree {
  void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
};
using Session = std::unique_ptr<SSL_SESSION, SessionFree>;

// A TLS 1.3 server usually sends two tickets per full handshake and one per resumption;
// a few per host cover concurrent calls.
constexpr std::size_t kSessionsPerKey = 4;
// Distinct hosts are few (cloud API, bundle hosts); the bound keeps stray ones from piling up.
constexpr std::size_t kMaxKeys = 32;

class Cache {
 public:
  void store(const std::string& key, Session session) {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= kMaxKeys && !entries_.contains(key)) entries_.erase(entries_.begin());
    auto& list = entries_[key];
    list.push_back(std::move(session));
    while (list.size() > kSessionsPerKey) list.pop_front();
  }

  // The newest live session of `key`, or null. TLS 1.3 tickets are used once (a client
  // should not present one ticket twice); earlier versions' sessions stay for reuse.
  Session take(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    auto& list = it->second;
    const auto now = static_cast<long>(std::time(nullptr));
    while (!list.empty()) {
      SSL_SESSION* s = list.back().get();
      if (SSL_SESSION_is_resumable(s) != 1 ||
          SSL_SESSION_get_time(s) + SSL_SESSION_get_timeout(s) <= now) {
        list.pop_back();
        continue;
      }
      if (SSL_SESSION_get_protocol_version(s) >= TLS1_3_VERSION) {
        Session taken = std::move(list.back());
        list.pop_back();
        return taken;
      }
      SSL_SESSION_up_ref(s);
      return Session(s);
    }
    entries_.erase(it);
    return nullptr;
  }

  void forget(const std::string& key) {
    std::lock_guard lock(mutex_);
    entries_.erase(key);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::deque<Session>> entries_;
};

Cache& cache() {
  static Cache instance;
  return instance;
}

void free_key(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(ptr);
}

int key_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_key);
  return index;
}

// Called by OpenSSL for every session the server gives this connection (TLS 1.3 tickets
// arrive after the handshake, while the response is read). A copy is kept: the connection's
// own session object is marked unresumable when the connection ends without close_notify,
// as every exchange of the client ends.
int on_new_session(SSL* ssl, SSL_SESSION* session) {
  auto* key = static_cast<std::string*>(SSL_get_ex_data(ssl, key_index()));
  if (key == nullptr || SSL_SESSION_is_resumable(session) != 1) return 0;
  if (Session copy{SSL_SESSION_dup(session)}) cache().store(*key, std::move(copy));
  return 0;
}

std::string key_of(const std::string& host, const std::string& port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

}  // namespace

void enable_session_cache(SSL_CTX* ctx) {
  // Client mode with our own store: OpenSSL's internal store is for servers.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, on_new_session);
}

void offer_cached_session(SSL* ssl, const std::string& host, const std::string& port) {
  if (key_index() < 0) return;
  const std::string key = key_of(host, port);
  auto* owned = new std::string(key);
  if (SSL_set_ex_data(ssl, key_index(), owned) != 1) {
    delete owned;
    return;
  }
  if (Session session = cache().take(key)) SSL_set_session(ssl, session.get());
}

void forget_cached_sessions(const std::string& host, const std::string& port) {
  cache().forget(key_of(host, port));
}

}  // namespace zorvane::net::detail
