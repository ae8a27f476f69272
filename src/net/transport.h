#pragma once

// Connection set-up shared by the HTTP and WebSocket clients (internal to src/net): URL
// targets, TCP and Unix connects, TLS with peer and host-name verification, and a
// watchdog that aborts a connection when its time limit passes.

#include <boost/asio/ssl.hpp>
#include <boost/system/result.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/asio.h"

namespace zorvane::net::detail {

using Socket = asio::generic::stream_protocol::socket;
using TlsStream = asio::ssl::stream<Socket>;
using Strand = asio::strand<asio::any_io_executor>;

struct Target {
  bool tls = false;
  std::string host;         // name or IP literal, without brackets
  std::string port;         // "443"
  std::string host_header;  // host[:port] as it appeared in the URL
  std::string target;       // path and query, "/" when empty
};

// "https://host:port": connections to the same origin are interchangeable.
std::string origin_key(const Target& target);

// Parses an absolute URL whose scheme is `plain` or `secure` ("http"/"https",
// "ws"/"wss"). The error is a readable text.
boost::system::result<Target, std::string> parse_target(const std::string& url,
                                                        std::string_view plain,
                                                        std::string_view secure);

// What to do when the time limit passes: the current stage registers how to abort itself
// (cancel the resolver, close the socket). Used on one strand only.
struct Abort {
  bool fired = false;
  std::function<void()> action;
  void set(std::function<void()> a) {
    action = std::move(a);
    if (fired && action) action();
  }
  void fire() {
    fired = true;
    if (action) action();
  }
};

// Fires `abort` once its deadline passes. Moving the deadline only stores it: the timer
// re-arms itself when it comes due and finds it moved, so the reads of a busy exchange cost
// no timer operation. Used on one strand only; disarmed when stopped or destroyed.
class Watchdog {
 public:
  Watchdog() = default;
  Watchdog(const asio::any_io_executor& strand, std::chrono::steady_clock::time_point deadline,
           std::shared_ptr<Abort> abort);
  ~Watchdog() { stop(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  Watchdog(Watchdog&&) = default;
  Watchdog& operator=(Watchdog&& other) noexcept {
    stop();
    state_ = std::move(other.state_);
    return *this;
  }

  bool armed() const { return state_ != nullptr; }
  void move_to(std::chrono::steady_clock::time_point deadline);
  void stop();
  // This watchdog fired the abort (not another party that holds it).
  bool fired() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A watchdog for `deadline`, or a disarmed one when there is none.
Watchdog start_watchdog(const Strand& strand,
                        std::optional<std::chrono::steady_clock::time_point> deadline,
                        std::shared_ptr<Abort> abort);

// Fires `abort` once nothing was received for `idle` (none: never). The exchange reports
// each arrival of bytes with progress().
class IdleWatchdog {
 public:
  IdleWatchdog(const Strand& strand, std::optional<std::chrono::milliseconds> idle,
               std::shared_ptr<Abort> abort);

  void progress() {
    if (dog_.armed()) dog_.move_to(std::chrono::steady_clock::now() + idle_);
  }

 private:
  Watchdog dog_;
  std::chrono::milliseconds idle_{};
};

// Client TLS context: system trusted roots (SSL_CERT_FILE / SSL_CERT_DIR honoured),
// peer verification on.
std::shared_ptr<asio::ssl::context> make_client_tls_context();

// Resolves and connects a TCP socket; the resulting socket lives on `strand`.
// Internal coroutines take their arguments by reference and are always awaited at once
// (README: Conventions).
awaitable<boost::system::result<Socket, error_code>> connect_tcp(
    const Strand& strand, const Target& target, const std::shared_ptr<Abort>& abort);

awaitable<boost::system::result<Socket, error_code>> connect_unix(
    const Strand& strand, const std::string& path, const std::shared_ptr<Abort>& abort);

// Sets SNI and the expected peer name (DNS name or IP address) and runs the client
// handshake. On failure the text names the verification problem when there was one.
awaitable<std::optional<std::string>> tls_handshake(TlsStream& stream, const std::string& host);

// The stream of a client connection: plain TCP, or TLS over it.
struct ClientStream {
  std::optional<Socket> plain;
  std::optional<TlsStream> secure;

  Socket& socket() { return plain ? *plain : secure->next_layer(); }
  void close() {
    error_code ignored;
    if (plain || secure) socket().close(ignored);
  }
};

struct OpenError {
  error_code code;  // timed_out when `abort` fired
  std::string message;
};

// Connects `stream` to `target` on `strand`, its socket then bound to `*bind_to` when given,
// and for https runs the verified handshake against `*tls`; with `resume` a TLS session of
// the same host and port is offered and kept. Once connected, firing `abort` closes the
// stream until the caller sets another action.
awaitable<boost::system::result<void, OpenError>> open_stream(ClientStream& stream,
                                                              const Strand& strand,
                                                              const asio::any_io_executor* bind_to,
                                                              const Target& target,
                                                              asio::ssl::context* tls, bool resume,
                                                              const std::shared_ptr<Abort>& abort);

// Readable text for a failed operation ("Connection refused", "Timeout", ...).
std::string describe(const error_code& ec, const Abort& abort);

// A new strand of the io_context's own executor under `ex` (through any strands over it),
// or nothing when `ex` does not run on an io_context. Sockets and coroutines on such a
// strand copy their executor without allocating, which a strand over a type-erased
// executor cannot do.
std::optional<asio::any_io_executor> io_context_strand(asio::any_io_executor ex);

// An idle kept connection is fit for another request only while the peer has neither
// closed it nor sent anything (a TLS close_notify included).
bool idle_and_quiet(Socket& socket);

// The same connected socket, its operations bound to `ex` from now on.
boost::system::result<Socket, error_code> rebind(Socket socket, const asio::any_io_executor& ex);

}  // namespace zorvane::net::detail
