#pragma once

#include <boost/beast/http/verb.hpp>
#include <boost/system/result.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/asio.h"

namespace zorvane::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  // Absolute http:// or https:// URL. For unix-socket requests only the target
  // ("/v1.43/containers/json?all=true") is used.
  std::string url;
  // Sent as given, in order, after the client's own (Host, then Content-Length when there is
  // a body or the method is POST/PUT/PATCH). No User-Agent: the agent sets no header of its
  // own beyond these.
  Headers headers;
  std::string body;
  // Limit on the whole exchange (connect, TLS, redirects, request, response). None: no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // Redirects: the same origin may change the path; another origin never gets the
  // credential headers (Authorization, Proxy-Authorization, Cookie, Agent-Id,
  // Agent-Secret); https is never followed to http.
  int max_redirects = 10;  // 0: redirects are returned as responses
  // Largest response body accepted; larger is an error. None: unlimited.
  std::optional<std::uint64_t> body_limit;
  // No-progress limit: the exchange fails once nothing has been received for this long
  // (a peer that accepted and went silent), however long a steady transfer takes. For a
  // stream it also bounds each read_some. None: no limit (a followed log may stay quiet).
  std::optional<std::chrono::milliseconds> idle_timeout = std::chrono::seconds(120);
  // The body carries a credential: a 307/308 to another origin fails instead of
  // re-sending it.
  bool body_holds_secret = false;
  // Set: the body of a final 2xx response is handed over piece by piece as it arrives
  // (HttpResponse::body stays empty) instead of being held in memory; false from the sink
  // ends the exchange with an error. Bodies of other responses are read as usual.
  std::function<awaitable<bool>(std::string_view piece)> body_sink;
};

// Case-insensitive lookup of the first header called `name`.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

inline bool is_success(unsigned status) {
  return status >= 200 && status <= 299;
}

struct HttpResponse {
  unsigned status = 0;
  Headers headers;
  std::string body;
  // Case-insensitive header lookup.
  std::optional<std::string> header(std::string_view name) const;
};

// Failure of an exchange: the error and a human-readable text for log lines.
struct HttpError {
  error_code code;
  std::string message;
  // Set when the response head had arrived and reading the body failed: its status.
  std::optional<unsigned> status = std::nullopt;
  // Set when a body was refused for its announced length: that length.
  std::optional<std::uint64_t> body_size = std::nullopt;
};

using HttpResult = boost::system::result<HttpResponse, HttpError>;

// Arguments are taken by value: from a coroutine, pass std::move(named local), never a
// copy (README: Conventions).
//
// One exchange: TLS with verification against the system's trusted roots (SSL_CERT_FILE /
// SSL_CERT_DIR honoured), SNI and host-name verification, redirects followed up to
// max_redirects. A connection whose response left it usable is kept for the next request
// to the same origin on the same io_context (at most 4 per origin, for up to 30 s).
awaitable<HttpResult> http_request(HttpRequest request);

// The same over a Unix domain socket (plain HTTP/1.1, Host "localhost").
awaitable<HttpResult> http_request_unix(std::string socket_path, HttpRequest request);

// A response whose body is read incrementally (container logs, pull progress). The
// head is available once open() succeeded; read_some() yields body bytes (chunked
// transfer decoded) and an empty string at the end of the body. The request's timeout
// covers connecting and reading the head only: a followed log stream may last for ever.
class HttpStream {
 public:
  virtual ~HttpStream() = default;
  virtual unsigned status() const = 0;
  virtual const Headers& headers() const = 0;
  virtual awaitable<boost::system::result<std::string, HttpError>> read_some() = 0;
  // Closes the connection; a pending read_some completes with an error.
  virtual void close() = 0;
};

awaitable<boost::system::result<std::unique_ptr<HttpStream>, HttpError>> http_stream_unix(
    std::string socket_path, HttpRequest request);

}  // namespace zorvane::net
