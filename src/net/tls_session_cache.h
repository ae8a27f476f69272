#pragma once

// Client TLS sessions kept per host:port (internal to src/net), so that the agent's many
// short HTTPS connections to the same cloud resume a session instead of running a full
// handshake each time. Certificate and host-name checks are made by the full handshake
// that creates a session, and a session is only offered again to the host:port it was made
// with; a server that declines it gets a full, fully verified handshake.

#include <openssl/ssl.h>

#include <string>

namespace zorvane::net::detail {

// Lets connections made from `ctx` hand the sessions they receive to the cache.
void enable_session_cache(SSL_CTX* ctx);

// Before the handshake of `ssl` (whose context went through enable_session_cache): offers a
// stored session of host:port and files the sessions this connection receives under it.
void offer_cached_session(SSL* ssl, const std::string& host, const std::string& port);

// After a failed handshake: nothing stored for host:port is offered again.
void forget_cached_sessions(const std::string& host, const std::string& port);

}  // namespace zorvane::net::detail
