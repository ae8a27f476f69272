/*
 * Turns a request into HTTP/1.1 bytes and carries it over a plain or TLS stream, reading the reply
 * into memory or passing it on to the request's sink. The caller serializes first, then hands the
 * bytes to one of two exchange overloads, which share a single template. Besides the result, the
 * exchange reports through Aftermath whether the connection can serve another request and whether
 * a failed one got no answer. Successful reads tell the idle watchdog of progress, and the Abort
 * state decides whether an error is reported as a timeout.
 */
#include "net/http_exchange.h"

#include <algorithm>
#include <array>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "core/ascii.h"

namespace zorvane::net {

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  return find_header(headers, name);
}

namespace detail {

namespace http = boost::beast::http;

namespace {

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return iequals(h.first, name); });
}

// CR or LF would end the line early and let a value add header lines of its own. NUL needs a
// search of its own because it would end the character set given as a C string.
bool safe_field(std::string_view s) {
  return s.find_first_of("\r\n") == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

// Moves the body out of `msg`, so the parser's message is spent afterwards. Repeated headers stay
// separate entries.
HttpResponse to_response(http::response<http::string_body>& msg) {
  HttpResponse r;
  r.status = msg.result_int();
  for (const auto& f : msg) r.headers.emplace_back(f.name_string(), f.value());
  r.body = std::move(msg.body());
  return r;
}

// What is kept of a body that is not a 2xx reply's: callers only log it, and a peer could
// otherwise send one without end.
constexpr std::size_t kMaxErrorBody = 64 * 1024;

// The rest of a response whose head has been read, its body handed to the request's sink
// when the status is 2xx and kept in memory otherwise (its first kMaxErrorBody bytes).
template <typename Stream>
awaitable<HttpResult> read_body_to_sink(Stream& stream, boost::beast::flat_buffer& buffer,
                                        http::response_parser<http::buffer_body>& parser,
                                        const HttpRequest& request, const Abort& abort,
                                        IdleWatchdog& idle) {
  HttpResponse r;
  r.status = parser.get().result_int();
  for (const auto& f : parser.get()) r.headers.emplace_back(f.name_string(), f.value());
  const bool to_sink = is_success(r.status);
  // A body announced larger than the limit is refused before any of it is read.
  if (const auto announced = parser.content_length();
      announced && request.body_limit && *announced > *request.body_limit) {
    co_return HttpError{make_error_code(boost::system::errc::file_too_large), "body limit exceeded",
                        r.status, *announced};
  }
  std::array<char, 64 * 1024> chunk{};
  std::uint64_t total = 0;
  while (!parser.is_done()) {
    auto& body = parser.get().body();
    // The parser advances data and size as it fills the chunk, so both are set again before each
    // read.
    body.data = chunk.data();
    body.size = chunk.size();
    error_code ec;
    co_await http::async_read_some(stream, buffer, parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
    // need_buffer only says that the chunk is full; the next round continues with an empty one.
    if (ec == http::error::need_buffer) ec = {};
    // What is left of size is unused room: 65536 - 60000 left means 5536 bytes arrived.
    std::size_t n = chunk.size() - parser.get().body().size;
    total += n;
    if (!ec) idle.progress();
    // Catches bodies that announced no length. With a limit of 100000, a first piece of 65536
    // reaches the sink and a second one of the same size fails here (131072), so a sink may hold
    // part of a body that ends in an error.
    if (ec || (request.body_limit && total > *request.body_limit)) {
      auto error = ec ? make_error(ec, abort)
                      : HttpError{make_error_code(boost::system::errc::file_too_large),
                                  "body limit exceeded"};
      error.status = r.status;
      co_return error;
    }
    // A read may consume only framing, such as a chunk header, and yield no body bytes.
    if (n == 0) continue;
    if (!to_sink) {
      // The subtraction cannot wrap: the body is cut to the cap, and reaching it ends the loop.
      r.body.append(chunk.data(), std::min(n, kMaxErrorBody - r.body.size()));
      if (r.body.size() == kMaxErrorBody && !parser.is_done()) break;  // the rest is dropped
      continue;
    }
    // The view points into `chunk`, which the next read overwrites; the sink has to be done with
    // it when it completes.
    auto deliver = request.body_sink(std::string_view(chunk.data(), n));
    if (!co_await std::move(deliver)) {
      co_return HttpError{make_error_code(boost::system::errc::io_error),
                          "the body could not be stored", r.status};
    }
  }
  co_return r;
}

// Writes the whole request, then reads the reply in one of two ways: through a fixed buffer when
// there is a sink, or into a string. `after` is filled in along the way, and one_exchange uses it
// to pool the connection or to try again on a new one.
template <typename Stream>
awaitable<HttpResult> exchange_on(Stream& stream, const std::string& raw,
                                  const HttpRequest& request, const Abort& abort,
                                  IdleWatchdog& idle, Aftermath& after) {
  error_code ec;
  co_await asio::async_write(stream, asio::buffer(raw),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    after.nothing_received = true;
    co_return make_error(ec, abort);
  }
  // A reply to HEAD has no body to hand over, so it takes the in-memory path even with a sink.
  if (request.body_sink && request.method != http::verb::head) {
    http::response_parser<http::buffer_body> parser;
    parser.header_limit(1024 * 1024);
    // read_body_to_sink enforces the request's limit itself.
    parser.body_limit(boost::none);
    boost::beast::flat_buffer buffer;
    co_await http::async_read_header(stream, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Both checks are needed: bytes may have arrived in the buffer without the parser having
      // consumed them.
      after.nothing_received = !parser.got_some() && buffer.size() == 0;
      co_return make_error(ec, abort);
    }
    idle.progress();
    auto rest = read_body_to_sink(stream, buffer, parser, request, abort, idle);
    auto result = co_await std::move(rest);
    // Bytes left in the buffer lie beyond this response and are lost with the buffer, so the next
    // exchange would start out of step. A body cut at the cap leaves the parser unfinished, which
    // also rules out reuse.
    after.reusable = result && parser.is_done() && parser.keep_alive() && buffer.size() == 0;
    co_return std::move(result);
  }
  http::response_parser<http::string_body> parser;
  parser.header_limit(1024 * 1024);
  if (request.body_limit) {
    parser.body_limit(*request.body_limit);
  } else {
    parser.body_limit(boost::none);
  }
  // A HEAD reply may announce a Content-Length with no body following; without this the parser
  // would wait for those bytes.
  if (request.method == http::verb::head) parser.skip(true);
  boost::beast::flat_buffer buffer;
  // Read piece by piece so that every arrival counts as progress.
  while (!parser.is_header_done()) {
    co_await http::async_read_some(stream, buffer, parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::body_limit) {
      // The head arrived and announced a body over the limit: a reply, not a lost send.
      auto error = make_error(ec, abort);
      error.status = parser.get().result_int();
      error.body_size = parser.content_length() ? *parser.content_length() : 0;
      co_return error;
    }
    if (ec) {
      after.nothing_received = !parser.got_some() && buffer.size() == 0;
      co_return make_error(ec, abort);
    }
    idle.progress();
  }
  const bool capped = !is_success(parser.get().result_int());
  while (!parser.is_done()) {
    co_await http::async_read_some(stream, buffer, parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      auto error = make_error(ec, abort);
      error.status = parser.get().result_int();  // callers tell a lost body from no answer
      co_return error;
    }
    idle.progress();
    if (capped && parser.get().body().size() >= kMaxErrorBody && !parser.is_done()) {
      parser.get().body().resize(kMaxErrorBody);  // the rest is dropped with the connection
      co_return to_response(parser.get());
    }
  }
  after.reusable = parser.keep_alive() && buffer.size() == 0;
  co_return to_response(parser.get());
}

}  // namespace

error_code invalid_argument() {
  return make_error_code(boost::system::errc::invalid_argument);
}

// Once the abort has fired, the pending operation fails with whatever closing the socket causes,
// so the code is replaced by timed_out.
HttpError make_error(const error_code& ec, const Abort& abort) {
  return HttpError{abort.fired ? error_code(asio::error::timed_out) : ec, describe(ec, abort)};
}

// On failure `error` is filled and `bytes` stays empty; one_exchange checks it before it opens a
// connection.
Serialized serialize(const HttpRequest& request, const std::string& host_header,
                     const std::string& target) {
  // A space would split the request line into too many parts.
  if (!safe_field(target) || target.find(' ') != std::string::npos)
    return {{}, "Invalid request target"};
  std::string out;
  out.reserve(256 + request.body.size());
  out += std::string(http::to_string(request.method));
  out += ' ';
  out += target;
  out += " HTTP/1.1\r\nHost: ";
  out += host_header;
  out += "\r\n";
  // A POST, PUT or PATCH without a body still sends "Content-Length: 0".
  bool sends_body = !request.body.empty() || request.method == http::verb::post ||
                    request.method == http::verb::put || request.method == http::verb::patch;
  if (sends_body && !has_header(request.headers, "Content-Length")) {
    out += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  }
  for (const auto& [name, value] : request.headers) {
    // A colon in the name would shift the split: name "A:b" with value "c" would be read as header
    // A with value "b: c".
    if (name.empty() || !safe_field(name) || name.find(':') != std::string::npos ||
        !safe_field(value))
      return {{}, "Invalid header: " + name};
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  out += request.body;
  return {std::move(out), {}};
}

// Not a coroutine itself: it returns the template's awaitable, which holds references, so every
// argument must outlive the co_await.
awaitable<HttpResult> exchange(Socket& stream, const std::string& raw, const HttpRequest& request,
                               const Abort& abort, IdleWatchdog& idle, Aftermath& after) {
  return exchange_on(stream, raw, request, abort, idle, after);
}

awaitable<HttpResult> exchange(TlsStream& stream, const std::string& raw,
                               const HttpRequest& request, const Abort& abort, IdleWatchdog& idle,
                               Aftermath& after) {
  return exchange_on(stream, raw, request, abort, idle, after);
}

}  // namespace detail
}  // namespace zorvane::net
