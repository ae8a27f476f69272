// Requests over a Unix domain socket (the container engine's): one request per connection,
// and streamed bodies that leave the event loop's watch list between reads.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>

#include "core/run_on.h"
#include "net/http_client.h"
#include "net/http_exchange.h"
#include "net/transport.h"

namespace zorvane::net {

namespace http = boost::beast::http;
using detail::Abort;
using detail::AbortScope;
using detail::Aftermath;
using detail::invalid_argument;
using detail::make_error;
using detail::Serialized;
using detail::Socket;
using detail::Strand;
using Clock = std::chrono::steady_clock;

namespace {

std::string unix_target(const std::string& url) {
  if (!url.empty() && url.front() == '/') return url;
  auto t = detail::parse_target(url, "http", "https");
  return t ? t->target : std::string("/");
}

// A request serialised for a Unix socket, its time-limit watchdog running and the socket
// connected: what the plain request and the streamed one share.
struct UnixConnection {
  Serialized raw;
  std::shared_ptr<Abort> abort;
  detail::Watchdog watchdog;
  std::unique_ptr<detail::IdleWatchdog> idle;
  Socket socket;
};

awaitable<boost::system::result<UnixConnection, HttpError>> connect_unix_request(
    const Strand& strand, const std::string& socket_path, const HttpRequest& request) {
  auto raw = detail::serialize(request, "localhost", unix_target(request.url));
  if (!raw.error.empty()) co_return HttpError{invalid_argument(), raw.error};
  std::optional<Clock::time_point> deadline;
  if (request.timeout) deadline = Clock::now() + *request.timeout;
  auto abort = std::make_shared<Abort>();
  auto watchdog = detail::start_watchdog(strand, deadline, abort);
  auto idle = std::make_unique<detail::IdleWatchdog>(strand, request.idle_timeout, abort);
  auto socket = co_await detail::connect_unix(strand, socket_path, abort);
  if (!socket) co_return make_error(socket.error(), *abort);
  co_return UnixConnection{std::move(raw), std::move(abort), std::move(watchdog), std::move(idle),
                           std::move(*socket)};
}

awaitable<HttpResult> run_unix_request(Strand strand, std::string socket_path,
                                       HttpRequest request) {
  auto connected = co_await connect_unix_request(strand, socket_path, request);
  if (!connected) co_return connected.error();
  auto& conn = *connected;
  Socket& stream = conn.socket;
  AbortScope scope{conn.abort};
  conn.abort->set([&stream] {
    error_code ignored;
    stream.close(ignored);
  });
  Aftermath after;  // a Unix-socket connection serves one request
  auto op = detail::exchange(stream, conn.raw.bytes, request, *conn.abort, *conn.idle, after);
  auto result = co_await std::move(op);
  co_return std::move(result);
}

// ---------------------------------------------------------------------------------------

// The most a streamed body's read takes from the connection, and hands over, at once.
constexpr std::size_t kStreamPiece = 16 * 1024;

// A streamed body's connection. Once the header is in, the descriptor leaves the event
// loop's watch list and joins it only while a read waits for bytes: Asio watches a socket
// edge-triggered for as long as it is registered, so a program that logs line by line
// would otherwise wake the whole agent once per line, even while nobody reads.
struct StreamState {
  StreamState(Strand s, std::optional<std::chrono::milliseconds> i)
      : strand(std::move(s)), idle(i) {}
  ~StreamState() { close(); }
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;

  // On the strand.
  void close() {
    error_code ignored;
    if (socket) socket->close(ignored);
    if (waiting) {
      waiting->close(ignored);  // ends the wait too
      waiting.reset();
    } else if (fd >= 0) {
      ::close(fd);
    }
    fd = -1;
  }

  Strand strand;
  std::optional<std::chrono::milliseconds> idle;  // bounds each read
  std::optional<Socket> socket;                   // until the header is in
  int fd = -1;                                    // after it
  std::optional<asio::posix::stream_descriptor> waiting;
  boost::beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  // The largest piece one read hands over. Not zeroed: a follower per program keeps one.
  std::array<char, kStreamPiece> chunk;
};

class UnixHttpStream final : public HttpStream {
 public:
  UnixHttpStream(std::shared_ptr<StreamState> state, unsigned status, Headers headers)
      : state_(std::move(state)), status_(status), headers_(std::move(headers)) {}
  ~UnixHttpStream() override { close(); }

  unsigned status() const override { return status_; }
  const Headers& headers() const override { return headers_; }

  awaitable<boost::system::result<std::string, HttpError>> read_some() override {
    auto op = run_on(state_->strand, read_on_strand(state_));
    auto result = co_await std::move(op);
    co_return std::move(result);
  }

  void close() override {
    asio::dispatch(state_->strand, [state = state_] { state->close(); });
  }

 private:
  // Parses what is buffered into the body chunk: every complete piece, not just the first,
  // so that one read from the connection that brought many log lines hands them over
  // together. A partial piece stays buffered for the next read.
  static error_code parse_buffered(StreamState& state) {
    auto& parser = state.parser;
    while (state.buffer.size() > 0 && !parser.is_done() && parser.get().body().size > 0) {
      error_code ec;
      const std::size_t used = parser.put(state.buffer.data(), ec);
      state.buffer.consume(used);
      if (ec == http::error::need_more || ec == http::error::need_buffer) return {};
      if (ec) return ec;
      if (used == 0) return {};
    }
    return {};
  }

  // Joins the watch list for one wait, then leaves it again, the descriptor kept open.
  static awaitable<error_code> wait_readable(StreamState& state) {
    error_code ec;
    state.waiting.emplace(state.strand, state.fd);
    co_await state.waiting->async_wait(asio::posix::descriptor_base::wait_read,
                                       asio::redirect_error(asio::use_awaitable, ec));
    if (state.waiting) {
      state.waiting->release();
      state.waiting.reset();
    } else if (!ec) {
      ec = asio::error::operation_aborted;  // closed meanwhile
    }
    co_return ec;
  }

  static awaitable<boost::system::result<std::string, HttpError>> read_on_strand(
      std::shared_ptr<StreamState> state) {
    auto& parser = state->parser;
    auto abort = std::make_shared<Abort>();
    AbortScope scope{abort};
    abort->set([state] { state->close(); });
    detail::IdleWatchdog idle(state->strand, state->idle, abort);
    for (;;) {
      if (parser.is_done()) co_return std::string();
      auto& body = parser.get().body();
      body.data = state->chunk.data();
      body.size = state->chunk.size();
      auto parsed = parse_buffered(*state);
      if (parsed) co_return make_error(parsed, *abort);
      std::size_t n = state->chunk.size() - parser.get().body().size;
      if (n > 0) co_return std::string(state->chunk.data(), n);
      if (parser.is_done()) co_return std::string();
      if (state->fd < 0) co_return make_error(asio::error::operation_aborted, *abort);
      auto room = state->buffer.prepare(kStreamPiece);
      const ssize_t got = ::recv(state->fd, room.data(), room.size(), MSG_DONTWAIT);
      if (got > 0) {
        state->buffer.commit(static_cast<std::size_t>(got));
        idle.progress();
        continue;
      }
      if (got == 0) {
        // The connection ended: a body that runs to the end is complete, any other is cut.
        error_code ec = http::error::end_of_stream;
        if (parser.got_some()) {
          ec = {};
          parser.put_eof(ec);
        }
        if (ec) co_return make_error(ec, *abort);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        co_return make_error(error_code(errno, boost::system::system_category()), *abort);
      }
      auto waited = co_await wait_readable(*state);
      if (waited) co_return make_error(waited, *abort);
    }
  }

  std::shared_ptr<StreamState> state_;
  unsigned status_;
  Headers headers_;
};

using StreamResult = boost::system::result<std::unique_ptr<HttpStream>, HttpError>;

awaitable<StreamResult> open_unix_stream(Strand strand, std::string socket_path,
                                         HttpRequest request) {
  auto connected = co_await connect_unix_request(strand, socket_path, request);
  if (!connected) co_return connected.error();
  auto raw = std::move(connected->raw);
  auto abort = std::move(connected->abort);
  auto watchdog = std::move(connected->watchdog);
  auto idle = std::move(connected->idle);
  auto state = std::make_shared<StreamState>(strand, request.idle_timeout);
  state->socket.emplace(std::move(connected->socket));
  AbortScope scope{abort};
  abort->set([state] { state->close(); });
  error_code ec;
  co_await asio::async_write(*state->socket, asio::buffer(raw.bytes),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return make_error(ec, *abort);
  state->parser.header_limit(1024 * 1024);
  state->parser.body_limit(boost::none);
  co_await http::async_read_header(*state->socket, state->buffer, state->parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return make_error(ec, *abort);
  // From here on the body is read straight from the descriptor (see StreamState).
  state->fd = state->socket->release(ec);
  state->socket.reset();
  if (ec) co_return make_error(ec, *abort);
  Headers headers;
  for (const auto& f : state->parser.get()) headers.emplace_back(f.name_string(), f.value());
  unsigned status = state->parser.get().result_int();
  // Named first (README: Conventions).
  std::unique_ptr<HttpStream> stream =
      std::make_unique<UnixHttpStream>(std::move(state), status, std::move(headers));
  co_return StreamResult(std::move(stream));
}

}  // namespace

awaitable<HttpResult> http_request_unix(std::string socket_path, HttpRequest request) {
  Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  auto op = run_on(strand, run_unix_request(strand, std::move(socket_path), std::move(request)));
  auto result = co_await std::move(op);
  co_return std::move(result);
}

awaitable<StreamResult> http_stream_unix(std::string socket_path, HttpRequest request) {
  Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  auto op = run_on(strand, open_unix_stream(strand, std::move(socket_path), std::move(request)));
  auto result = co_await std::move(op);
  co_return std::move(result);
}

}  // namespace zorvane::net
