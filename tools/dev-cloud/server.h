#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dev-cloud/certificates.h"

namespace zorvane::devcloud {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query, as sent
  Headers headers;     // in the order received
  std::string body;
  bool websocket = false;  // an upgrade request

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  std::string path() const;                                        // target without query
  // Percent-decoded value of a query parameter ("+" stays "+"); nullopt when absent.
  std::optional<std::string> query_param(std::string_view name) const;
};

// What the server does with a request.
struct Reply {
  unsigned status = 200;
  Headers headers;  // Content-Length (or chunked encoding) is added by the server
  std::string body;
  std::chrono::milliseconds delay{0};  // wait before answering (a long delay: never answers)
  bool drop = false;                   // close the connection without answering
  // Non-empty: the body is sent with chunked transfer, one chunk each, `chunk_pause`
  // apart (the head is sent at once); `body` is ignored.
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunk_pause{0};

  static Reply json(std::string body, unsigned status = 200);
  static Reply text(std::string body, unsigned status = 200);
  static Reply status_only(unsigned status);
};

struct WsMessage {
  bool binary = false;
  std::string data;
};

// Server side of an accepted WebSocket. Thread-safe: any thread may call any member.
// Sends are queued and written in order; reads wait on the messages received so far.
class WsSession {
 public:
  virtual ~WsSession() = default;

  virtual const Request& request() const = 0;

  virtual void send_text(std::string text) = 0;
  virtual void send_binary(std::string bytes) = 0;
  virtual void send_ping(std::string payload = {}) = 0;
  virtual void send_pong(std::string payload = {}) = 0;
  // Sends a close frame; the connection ends once the peer answers (or after 2 s).
  virtual void close(std::uint16_t code = 1000, std::string reason = {}) = 0;
  // Drops the TCP connection without a closing handshake.
  virtual void cut() = 0;
  // Pings are answered with pongs unless this is turned off.
  virtual void set_auto_pong(bool on) = 0;
  // Off: nothing more is read from the connection (the peer's writes back up), until on.
  virtual void set_reading(bool on) = 0;

  // Next text/binary message from the peer, waiting at most `timeout`; nullopt on
  // timeout or once the connection is gone and every message was taken.
  virtual std::optional<WsMessage> read(std::chrono::milliseconds timeout) = 0;
  // Every text/binary message received so far (taken by read() or not).
  virtual std::vector<WsMessage> received() const = 0;

  virtual bool is_open() const = 0;
  virtual bool wait_closed(std::chrono::milliseconds timeout) const = 0;
  // Control frames from the peer.
  virtual std::vector<std::string> pings_received() const = 0;  // payloads
  virtual std::vector<std::string> pongs_received() const = 0;  // payloads
  virtual std::optional<std::uint16_t> close_code_received() const = 0;
};

struct ServerOptions {
  bool tls = false;
  // Certificate served with TLS (required then).
  std::optional<CertAndKey> certificate = std::nullopt;
  // TLS: resume sessions that clients present. False: tickets are still issued but every
  // one presented is declined (a full handshake follows), and no session ids are kept.
  bool tls_resumption = true;
  // Listen on this Unix socket path instead of 127.0.0.1 (plain HTTP only).
  std::optional<std::filesystem::path> unix_path = std::nullopt;
};

// An HTTP/1.1 + WebSocket server on its own thread, bound to 127.0.0.1 port 0 (or a Unix
// socket), plain or TLS with the given certificate. Handlers run on the server's thread, except
// WebSocket session handlers, which each run on a thread of their own and may block; they
// must return once their session is closed (the destructor cuts every session and joins
// those threads).
//
//   Server server({.tls = true});
//   server.on_http([](const Request& r) { return Reply::json(R"({"ok":true})"); });
//   server.on_websocket("/ws/", [](std::shared_ptr<WsSession> s) {
//     while (auto m = s->read(std::chrono::seconds(5))) s->send_text(m->data);
//   });
//   ... server.base_url() + "/path" ...; server.requests()[0].header("Authorization")
class Server {
 public:
  using HttpHandler = std::function<Reply(const Request&)>;
  using WsHandler = std::function<void(std::shared_ptr<WsSession>)>;
  // Called before the handshake: nullopt accepts the upgrade; a reply rejects it with
  // that status (e.g. 401) and body.
  using WsGate = std::function<std::optional<Reply>(const Request&)>;

  explicit Server(ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  std::string host_port() const;    // "127.0.0.1:PORT"
  std::string base_url() const;     // "https://127.0.0.1:PORT" (or http://)
  std::string ws_base_url() const;  // "wss://127.0.0.1:PORT" (or ws://)
  const std::optional<std::filesystem::path>& unix_path() const;

  // Default handler answers 404. Requests that are not WebSocket upgrades on a
  // registered path go here.
  void on_http(HttpHandler handler);
  // Upgrade requests whose path starts with `path_prefix` (longest prefix wins).
  void on_websocket(std::string path_prefix, WsHandler handler, WsGate gate = {});

  // Every request received (WebSocket upgrades included), in arrival order.
  std::vector<Request> requests() const;
  std::size_t request_count() const;
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  void clear_requests();
  // Accepted connections (TCP or Unix), counted at accept.
  std::size_t connection_count() const;
  // TLS: one entry per completed handshake, in order: whether it resumed a session.
  std::vector<bool> tls_handshakes() const;
  // TLS: session tickets presented by clients, accepted or declined.
  std::size_t tls_tickets_presented() const;

  // WebSocket sessions accepted so far.
  std::vector<std::shared_ptr<WsSession>> ws_sessions() const;
  std::shared_ptr<WsSession> wait_for_ws_session(std::size_t index,
                                                 std::chrono::milliseconds timeout) const;

  // Drops every open connection and goes on accepting new ones, as a server does with
  // connections that stayed idle too long.
  void cut_connections();

  // Down: drops every open connection, and each new one as soon as it is accepted, as a
  // host whose service has gone away; up again: served as before, on the same port.
  void set_down(bool down);

  // Stops accepting and drops every open connection (the port stays bound until
  // destruction, so a later connect is refused only after destruction).
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zorvane::devcloud
