#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvane::test {

struct RawResponse {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  bool keep_alive = false;

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

// A plain TCP client speaking HTTP/1.1 by hand, for what a library client would not send:
// odd targets, bodies on GET, partial requests, pipelining, idle connections.
class RawHttpClient {
 public:
  explicit RawHttpClient(std::uint16_t port);
  ~RawHttpClient();
  RawHttpClient(const RawHttpClient&) = delete;
  RawHttpClient& operator=(const RawHttpClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // False when the bytes could not all be written (the server closed).
  bool send(std::string_view bytes);
  // The next response, waiting at most `timeout`; nullopt on timeout or a closed connection.
  // `head`: the answer to a HEAD request (no body follows its head).
  std::optional<RawResponse> read(std::chrono::milliseconds timeout, bool head = false);
  // Whether the server ends the connection within `timeout` (bytes it sends are dropped).
  bool wait_closed(std::chrono::milliseconds timeout);

 private:
  // Appends what arrives before the deadline: bytes read, 0 when the peer closed, -1 on
  // timeout.
  long receive(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string pending_;
};

// "METHOD target HTTP/1.1" with Host, Connection: close and the body (with Content-Length).
std::string raw_request(std::string_view method, std::string_view target,
                        std::string_view body = {}, bool close = true);

// One request on a new connection.
std::optional<RawResponse> http_exchange(
    std::uint16_t port, std::string_view method, std::string_view target,
    std::string_view body = {}, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A TCP port of 127.0.0.1 that was free when asked (for an agent's http_port).
std::uint16_t free_tcp_port();

}  // namespace zorvane::test
