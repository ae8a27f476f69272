#pragma once

#include <boost/system/result.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/asio.h"

namespace zorvane::net {

// One request as the routes see it. The body is never handed over: it is read and dropped
// so that the next request on the connection can be parsed.
struct ServerRequest {
  std::string method;          // as sent ("GET", "HEAD", ...)
  std::string target;          // path and query, as sent
  bool from_loopback = false;  // the peer's address is a loopback one
};

struct ServerResponse {
  unsigned status = 200;
  // Static text only (the extension table); none: no Content-Type header at all.
  std::optional<std::string_view> content_type;
  // Owned text, or bytes that outlive the server (embedded files), sent without a copy.
  std::variant<std::string, std::string_view> body;

  std::string_view body_view() const {
    if (const auto* s = std::get_if<std::string>(&body)) return *s;
    return std::get<std::string_view>(body);
  }
};

// What one client may cost. Memory per connection is bounded by the head buffer; bodies
// are counted and dropped, never stored.
struct HttpServerLimits {
  std::size_t max_connections = 256;  // further clients wait in the kernel's backlog
  std::size_t header_limit = 16 * 1024;
  std::uint64_t body_limit = 1024 * 1024;  // larger: answered, then the connection closes
  // A request (head and body) must arrive within this, counted from the end of the
  // previous answer: it bounds idle keep-alive connections and slow senders alike.
  std::chrono::milliseconds request_timeout{15'000};
  std::chrono::milliseconds write_timeout{30'000};
};

// An HTTP/1.1 server: one coroutine per connection on a strand of its own, keep-alive and
// pipelining, HEAD answered with the head of the GET answer.
class HttpServer {
 public:
  using Handler = std::function<awaitable<ServerResponse>(ServerRequest)>;
  using Endpoint = asio::ip::tcp::endpoint;

  // Binds and listens. The error is the operating system's (address in use, no permission).
  static boost::system::result<std::shared_ptr<HttpServer>> bind(asio::any_io_executor ex,
                                                                 const Endpoint& endpoint,
                                                                 HttpServerLimits limits = {});

  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  Endpoint local_endpoint() const;

  // Accepts and serves until stop(); returns once every connection has ended. An error
  // is returned only when accepting failed for good.
  awaitable<error_code> serve(Handler handler);

  // Stops accepting and closes every connection. Thread-safe.
  void stop();

  // Connections being served now.
  std::size_t connections() const;

  struct State;

 private:
  explicit HttpServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace zorvane::net
