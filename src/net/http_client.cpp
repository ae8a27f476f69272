#include "net/http_client.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <array>
#include <cerrno>
#include <map>
#include <mutex>

#include <sys/socket.h>
#include <unistd.h>

#include "core/run_on.h"
#include "core/version.h"
#include "net/tls_session_cache.h"
#include "net/transport.h"

namespace zorvane::net {

namespace http = boost::beast::http;
using detail::Abort;
using detail::Socket;
using detail::Strand;
using detail::TlsStream;
using Clock = std::chrono::steady_clock;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

error_code invalid_argument() {
  return make_error_code(boost::system::errc::invalid_argument);
}

HttpError make_error(const error_code& ec, const Abort& abort) {
  return HttpError{abort.fired ? error_code(asio::error::timed_out) : ec,
                   detail::describe(ec, abort)};
}

// Clears the abort action before the stream it refers to goes away.
struct AbortScope {
  std::shared_ptr<Abort> abort;
  ~AbortScope() { abort->action = nullptr; }
};

// Headers that identify the caller: they stay with the origin they were meant for.
bool is_credential_header(std::string_view name) {
  for (std::string_view c : {"Authorization", "Proxy-Authorization", "Cookie", "Agent-Id",
                             "Agent-Secret"}) {
    if (iequals(name, c)) return true;
  }
  return false;
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return iequals(h.first, name); });
}

bool safe_field(std::string_view s) {
  return s.find_first_of("\r\n") == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

// The request head and body as sent. Header names and values come from our callers, but a
// CR or LF in one would split the message, so such requests are refused.
struct Serialized {
  std::string bytes;
  std::string error;  // non-empty: the request cannot be sent
};

Serialized serialize(const HttpRequest& request, const std::string& host_header,
                     const std::string& target) {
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
  if (!has_header(request.headers, "User-Agent")) {
    out += "User-Agent: zorvane-agent/";
    out += kAgentVersion;
    out += "\r\n";
  }
  bool sends_body = !request.body.empty() || request.method == http::verb::post ||
                    request.method == http::verb::put || request.method == http::verb::patch;
  if (sends_body && !has_header(request.headers, "Content-Length")) {
    out += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  }
  for (const auto& [name, value] : request.headers) {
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

HttpResponse to_response(http::response<http::string_body>& msg) {
  HttpResponse r;
  r.status = msg.result_int();
  for (const auto& f : msg) r.headers.emplace_back(f.name_string(), f.value());
  r.body = std::move(msg.body());
  return r;
}

// The rest of a response whose head has been read, its body handed to the request's sink
// when the status is 2xx and kept in memory otherwise.
template <typename Stream>
awaitable<HttpResult> read_body_to_sink(Stream& stream, boost::beast::flat_buffer& buffer,
                                        http::response_parser<http::buffer_body>& parser,
                                        const HttpRequest& request, const Abort& abort,
                                        detail::IdleWatchdog& idle) {
  HttpResponse r;
  r.status = parser.get().result_int();
  for (const auto& f : parser.get()) r.headers.emplace_back(f.name_string(), f.value());
  const bool to_sink = r.status >= 200 && r.status <= 299;
  std::array<char, 64 * 1024> chunk{};
  std::uint64_t total = 0;
  while (!parser.is_done()) {
    auto& body = parser.get().body();
    body.data = chunk.data();
    body.size = chunk.size();
    error_code ec;
    co_await http::async_read_some(stream, buffer, parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::need_buffer) ec = {};
    std::size_t n = chunk.size() - parser.get().body().size;
    total += n;
    if (!ec) idle.progress();
    if (ec || (request.body_limit && total > *request.body_limit)) {
      auto error = ec ? make_error(ec, abort)
                      : HttpError{make_error_code(boost::system::errc::file_too_large),
                                  "body limit exceeded"};
      error.status = r.status;
      co_return error;
    }
    if (n == 0) continue;
    if (!to_sink) {
      r.body.append(chunk.data(), n);
      continue;
    }
    auto deliver = request.body_sink(std::string_view(chunk.data(), n));
    if (!co_await std::move(deliver)) {
      co_return HttpError{make_error_code(boost::system::errc::io_error),
                          "the body could not be stored", r.status};
    }
  }
  co_return r;
}

// What an exchange leaves of its connection.
struct Aftermath {
  bool reusable = false;          // the response ended where it said and nothing followed
  bool nothing_received = false;  // failed before any byte of a response arrived
};

template <typename Stream>
awaitable<HttpResult> exchange(Stream& stream, const std::string& raw, const HttpRequest& request,
                               const Abort& abort, detail::IdleWatchdog& idle,
                               Aftermath& after) {
  error_code ec;
  co_await asio::async_write(stream, asio::buffer(raw), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    after.nothing_received = true;
    co_return make_error(ec, abort);
  }
  if (request.body_sink && request.method != http::verb::head) {
    http::response_parser<http::buffer_body> parser;
    parser.header_limit(1024 * 1024);
    parser.body_limit(boost::none);
    boost::beast::flat_buffer buffer;
    co_await http::async_read_header(stream, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      after.nothing_received = !parser.got_some() && buffer.size() == 0;
      co_return make_error(ec, abort);
    }
    idle.progress();
    auto rest = read_body_to_sink(stream, buffer, parser, request, abort, idle);
    auto result = co_await std::move(rest);
    after.reusable = result && parser.keep_alive() && buffer.size() == 0;
    co_return std::move(result);
  }
  http::response_parser<http::string_body> parser;
  parser.header_limit(1024 * 1024);
  if (request.body_limit) {
    parser.body_limit(*request.body_limit);
  } else {
    parser.body_limit(boost::none);
  }
  if (request.method == http::verb::head) parser.skip(true);
  boost::beast::flat_buffer buffer;
  // Read piece by piece so that every arrival counts as progress.
  while (!parser.is_header_done()) {
    co_await http::async_read_some(stream, buffer, parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      after.nothing_received = !parser.got_some() && buffer.size() == 0;
      co_return make_error(ec, abort);
    }
    idle.progress();
  }
  while (!parser.is_done()) {
    co_await http::async_read_some(stream, buffer, parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      auto error = make_error(ec, abort);
      error.status = parser.get().result_int();  // callers tell a lost body from no answer
      co_return error;
    }
    idle.progress();
  }
  after.reusable = parser.keep_alive() && buffer.size() == 0;
  co_return to_response(parser.get());
}

// Connections to the cloud are kept open between calls: a call every few seconds on a new
// TLS connection cost more CPU than everything else the agent does while idle. Bounded
// per origin and in age; the peer may close a kept one at any time.
constexpr std::size_t kMaxIdlePerOrigin = 4;
constexpr auto kIdleLifetime = std::chrono::seconds(30);

struct KeptConnection {
  std::shared_ptr<asio::ssl::context> tls;  // the context that verified the peer
  std::optional<Socket> plain;
  std::optional<TlsStream> secure;
  Clock::time_point idle_since{};

  Socket& socket() { return plain ? *plain : secure->next_layer(); }
};

// The kept connections of one io_context; they close when it shuts down, before the
// services their sockets need.
class ConnectionPool final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ConnectionPool(asio::execution_context& context) : service(context) {}

  // The newest kept connection to `origin` that is still fit for a request, if any.
  std::unique_ptr<KeptConnection> take(const std::string& origin,
                                       const std::shared_ptr<asio::ssl::context>& tls) {
    std::vector<std::unique_ptr<KeptConnection>> stale;
    std::unique_ptr<KeptConnection> found;
    {
      std::lock_guard lock(mutex_);
      auto it = idle_.find(origin);
      if (it == idle_.end()) return nullptr;
      auto& list = it->second;
      while (!list.empty() && !found) {
        auto conn = std::move(list.back());
        list.pop_back();
        // A peer verified against trusted roots that have since changed is checked anew.
        if (conn->tls == tls && Clock::now() - conn->idle_since < kIdleLifetime &&
            detail::idle_and_quiet(conn->socket())) {
          found = std::move(conn);
        } else {
          stale.push_back(std::move(conn));
        }
      }
      if (list.empty()) idle_.erase(it);
    }
    return found;
  }

  void put(const std::string& origin, std::unique_ptr<KeptConnection> conn) {
    std::vector<std::unique_ptr<KeptConnection>> dropped;
    std::lock_guard lock(mutex_);
    // Connections to origins no longer called are closed here rather than by a timer.
    const auto now = Clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& list = it->second;
      for (auto& c : list)
        if (now - c->idle_since >= kIdleLifetime) dropped.push_back(std::move(c));
      std::erase(list, nullptr);
      it = list.empty() ? idle_.erase(it) : std::next(it);
    }
    auto& list = idle_[origin];
    if (list.size() >= kMaxIdlePerOrigin) {
      dropped.push_back(std::move(list.front()));
      list.erase(list.begin());
    }
    conn->idle_since = now;
    list.push_back(std::move(conn));
  }

 private:
  void shutdown() override {
    std::map<std::string, std::vector<std::unique_ptr<KeptConnection>>> closing;
    std::lock_guard lock(mutex_);
    closing.swap(idle_);
  }

  std::mutex mutex_;
  std::map<std::string, std::vector<std::unique_ptr<KeptConnection>>> idle_;
};

// A new connection to `target`, TLS set up when the scheme asks for it.
awaitable<boost::system::result<std::unique_ptr<KeptConnection>, HttpError>> open_connection(
    const Strand& strand, const detail::Target& target,
    const std::shared_ptr<asio::ssl::context>& tls, const std::shared_ptr<Abort>& abort) {
  auto socket = co_await detail::connect_tcp(strand, target, abort);
  if (!socket) co_return make_error(socket.error(), *abort);
  auto conn = std::make_unique<KeptConnection>();
  if (!target.tls) {
    conn->plain.emplace(std::move(*socket));
    co_return std::move(conn);
  }
  conn->tls = tls;
  auto& stream = conn->secure.emplace(std::move(*socket), *tls);
  detail::offer_cached_session(stream.native_handle(), target.host, target.port);
  AbortScope scope{abort};
  abort->set([&stream] {
    error_code ignored;
    stream.lowest_layer().close(ignored);
  });
  auto failure = co_await detail::tls_handshake(stream, target.host);
  if (failure) {
    detail::forget_cached_sessions(target.host, target.port);
    if (abort->fired) co_return HttpError{asio::error::timed_out, "Timeout"};
    co_return HttpError{make_error_code(boost::system::errc::protocol_error), *failure};
  }
  co_return std::move(conn);
}

// One request on a kept connection to the origin or a new one; the connection is kept
// again when the response leaves it usable. Runs on `strand`.
awaitable<HttpResult> one_exchange(const Strand& strand, const detail::Target& target,
                                   const HttpRequest& request,
                                   std::optional<Clock::time_point> deadline) {
  auto raw = serialize(request, target.host_header, target.target);
  if (!raw.error.empty()) co_return HttpError{invalid_argument(), raw.error};
  auto abort = std::make_shared<Abort>();
  auto watchdog = detail::start_watchdog(strand, deadline, abort);
  detail::IdleWatchdog idle(strand, request.idle_timeout, abort);
  auto& pool = asio::use_service<ConnectionPool>(asio::query(strand, asio::execution::context));
  const std::string origin = detail::origin_key(target);
  const auto tls = target.tls ? detail::make_client_tls_context() : nullptr;
  for (bool first = true;; first = false) {
    auto conn = first ? pool.take(origin, tls) : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) {
      auto opened = co_await open_connection(strand, target, tls, abort);
      if (!opened) co_return opened.error();
      conn = std::move(*opened);
    }
    AbortScope scope{abort};
    abort->set([c = conn.get()] {
      error_code ignored;
      c->socket().close(ignored);
    });
    Aftermath after;
    HttpResult result = HttpError{};
    if (conn->secure) {
      auto op = exchange(*conn->secure, raw.bytes, request, *abort, idle, after);
      result = co_await std::move(op);
    } else {
      auto op = exchange(*conn->plain, raw.bytes, request, *abort, idle, after);
      result = co_await std::move(op);
    }
    if (abort->fired) co_return result;
    if (result && after.reusable) pool.put(origin, std::move(conn));
    // A kept connection that the peer closed meanwhile: once more on a new one.
    if (!result && reused && after.nothing_received) continue;
    co_return result;
  }
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

awaitable<HttpResult> run_request(Strand strand, HttpRequest request) {
  std::optional<Clock::time_point> deadline;
  if (request.timeout) deadline = Clock::now() + *request.timeout;
  int redirects = 0;
  for (;;) {
    auto target = detail::parse_target(request.url, "http", "https");
    if (!target) co_return HttpError{invalid_argument(), target.error()};
    auto result = co_await one_exchange(strand, *target, request, deadline);
    if (!result || request.max_redirects <= 0 || !is_redirect(result->status)) co_return result;
    auto location = result->header("Location");
    if (!location) co_return result;
    if (redirects >= request.max_redirects) {
      co_return HttpError{make_error_code(boost::system::errc::too_many_links),
                          "Too many redirects"};
    }
    ++redirects;

    auto base = boost::urls::parse_uri(request.url);
    auto ref = boost::urls::parse_uri_reference(*location);
    if (!base || !ref) co_return HttpError{invalid_argument(), "Invalid redirect location"};
    boost::urls::url next;
    if (auto r = boost::urls::resolve(*base, *ref, next); !r)
      co_return HttpError{invalid_argument(), "Invalid redirect location"};
    next.remove_fragment();
    auto next_target = detail::parse_target(std::string(next.buffer()), "http", "https");
    if (!next_target) co_return HttpError{invalid_argument(), next_target.error()};

    if (target->tls && !next_target->tls) {
      co_return HttpError{make_error_code(boost::system::errc::permission_denied),
                          "Redirect from https to http refused"};
    }
    const bool other_origin = next_target->tls != target->tls ||
                              !iequals(next_target->host, target->host) ||
                              next_target->port != target->port;
    unsigned status = result->status;
    bool to_get = (status == 303 && request.method != http::verb::head) ||
                  ((status == 301 || status == 302) && request.method == http::verb::post);
    if (other_origin && !to_get && request.body_holds_secret) {
      co_return HttpError{make_error_code(boost::system::errc::permission_denied),
                          "Redirect to another origin would re-send credentials"};
    }
    if (to_get) {
      request.method = http::verb::get;
      request.body.clear();
      request.body_holds_secret = false;
      std::erase_if(request.headers, [](const auto& h) {
        return iequals(h.first, "Content-Type") || iequals(h.first, "Content-Length") ||
               iequals(h.first, "Transfer-Encoding");
      });
    }
    if (other_origin) {
      std::erase_if(request.headers, [](const auto& h) { return is_credential_header(h.first); });
    }
    request.url = std::string(next.buffer());
  }
}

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
  std::unique_ptr<asio::steady_timer> watchdog;
  std::unique_ptr<detail::IdleWatchdog> idle;
  Socket socket;
};

awaitable<boost::system::result<UnixConnection, HttpError>> connect_unix_request(
    const Strand& strand, const std::string& socket_path, const HttpRequest& request) {
  auto raw = serialize(request, "localhost", unix_target(request.url));
  if (!raw.error.empty()) co_return HttpError{invalid_argument(), raw.error};
  std::optional<Clock::time_point> deadline;
  if (request.timeout) deadline = Clock::now() + *request.timeout;
  auto abort = std::make_shared<Abort>();
  auto watchdog = detail::start_watchdog(strand, deadline, abort);
  auto idle = std::make_unique<detail::IdleWatchdog>(strand, request.idle_timeout, abort);
  auto socket = co_await detail::connect_unix(strand, socket_path, abort);
  if (!socket) co_return make_error(socket.error(), *abort);
  co_return UnixConnection{std::move(raw), std::move(abort), std::move(watchdog),
                           std::move(idle), std::move(*socket)};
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
  auto result =
      co_await exchange(stream, conn.raw.bytes, request, *conn.abort, *conn.idle, after);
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

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

awaitable<HttpResult> http_request(HttpRequest request) {
  // Every operation of the exchange (and the watchdog) runs on one strand, whatever
  // thread the caller resumes on.
  Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  auto op = run_on(strand, run_request(strand, std::move(request)));
  auto result = co_await std::move(op);
  co_return std::move(result);
}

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
