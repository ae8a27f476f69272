#include "network/tunnel_http.h"

#include <fmt/format.h>

#include <array>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <map>
#include <mutex>
#include <set>

#include "core/ascii.h"
#include "net/connection_pool.h"
#include "net/redirect_policy.h"
#include "net/transport.h"

namespace zorvane::network {

namespace http = boost::beast::http;
using net::detail::Strand;
using net::detail::Target;
using Clock = std::chrono::steady_clock;
using SendResult = boost::system::result<void, ForwardError>;

namespace {

constexpr int kMaxRedirects = 10;
// A connection back in the pool for less than a second is taken without a look at its
// socket; a peer that closed it that soon costs an idempotent request one resend, and
// others a 502.
constexpr net::detail::PoolBounds kPoolBounds{64, std::chrono::seconds(90),
                                              std::chrono::milliseconds(1000)};
constexpr std::size_t kReadChunk = 64 * 1024;

bool is_tchar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A request as it goes out: its head, then the caller's body, written together without
// a copy of the body (which may be megabytes).
struct Outgoing {
  std::string head;
  const std::string* body = nullptr;
  const std::string* url = nullptr;  // where it goes: a redirect's origin is judged by it
  std::array<asio::const_buffer, 2> buffers() const {
    return {asio::buffer(head), asio::buffer(*body)};
  }
};

// The request as sent. The body's length is always our own count: a Content-Length
// from the caller that disagreed with the body would split or truncate the message.
boost::system::result<Outgoing, std::string> serialize(const std::string& method,
                                                       const Target& target,
                                                       const net::Headers& headers,
                                                       const std::string& body) {
  std::string out;
  out.reserve(256);
  out += method;
  out += ' ';
  out += target.target;
  out += " HTTP/1.1\r\nHost: ";
  out += target.host_header;
  out += "\r\n";
  for (const auto& [name, value] : headers) {
    if (!is_http_token(name) ||
        value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return {boost::system::in_place_error, "Invalid header: " + name};
    if (iequals(name, "Content-Length")) continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "\r\n";
  return {boost::system::in_place_value, Outgoing{std::move(out), &body, nullptr}};
}

// One kept-alive connection; every operation on it runs on its strand (a strand of either
// kind, held type-erased).
struct Conn : net::detail::ClientStream {
  explicit Conn(asio::any_io_executor s) : strand(std::move(s)) {}
  ~Conn() { abort->action = nullptr; }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  asio::any_io_executor strand;
  std::shared_ptr<net::detail::Abort> abort = std::make_shared<net::detail::Abort>();
  boost::beast::flat_buffer buffer;
  // Body pieces land here; allocated once per connection, never cleared.
  std::unique_ptr<char[]> chunk = std::make_unique_for_overwrite<char[]>(kReadChunk);
  Clock::time_point idle_since{};

  bool open() { return (plain || secure) && socket().is_open(); }
  bool still_quiet() {
    return open() && buffer.size() == 0 && net::detail::idle_and_quiet(socket());
  }
};

// What one exchange tells send(). The defaults describe a connection that must not be kept, so an
// early return on an error leads to its being closed. If redirect is set, the sink has seen
// nothing of this reply.
struct ExchangeResult {
  std::optional<ForwardError> error;
  bool head_received = false;
  bool reusable = false;
  bool nothing_received = false;  // failed before any byte of a response arrived
  std::optional<ForwardHead> redirect;
};

// The length is filled in only when the reply declares one; a chunked reply leaves it empty.
ForwardHead head_of(const http::response_parser<http::buffer_body>& parser) {
  ForwardHead head;
  head.status = parser.get().result_int();
  for (const auto& f : parser.get()) head.headers.emplace_back(f.name_string(), f.value());
  if (auto n = parser.content_length()) head.content_length = *n;
  return head;
}

ForwardError body_error(const error_code& ec) {
  return ForwardError{ForwardError::Stage::Body, ec.message()};
}

template <typename Stream>
awaitable<ExchangeResult> exchange(Stream& stream, Conn& conn, const Outgoing& raw, bool head_only,
                                   bool follow_redirects, ForwardSink& sink,
                                   net::detail::Watchdog& dog,
                                   std::chrono::milliseconds idle_timeout) {
  ExchangeResult r;
  error_code ec;
  co_await asio::async_write(stream, raw.buffers(), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    r.error = ForwardError{ForwardError::Stage::Request, ec.message()};
    r.nothing_received = true;
    co_return r;
  }
  std::optional<http::response_parser<http::buffer_body>> parser;
  // Interim (1xx) answers precede the real one.
  for (;;) {
    parser.emplace();
    parser->header_limit(1024 * 1024);
    parser->body_limit(boost::none);
    if (head_only) parser->skip(true);
    co_await http::async_read_header(stream, conn.buffer, *parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      r.nothing_received = !parser->got_some() && conn.buffer.size() == 0;
      r.error = ForwardError{ForwardError::Stage::Request, ec.message()};
      co_return r;
    }
    unsigned status = parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101) break;
  }
  r.head_received = true;
  dog.move_to(Clock::now() + idle_timeout);
  ForwardHead head = head_of(*parser);
  bool redirect = follow_redirects && net::is_redirect(head.status);
  if (redirect) {
    auto location = net::find_header(head.headers, "Location");
    if (location) head.refused_origin = redirect_leaves_origin(*raw.url, *location);
    redirect = location && !head.refused_origin;
  }
  if (!redirect && !sink.on_head(head)) {
    r.error = ForwardError{ForwardError::Stage::Stopped, {}};
    co_return r;
  }
  char* chunk = conn.chunk.get();
  while (!parser->is_done()) {
    auto& body = parser->get().body();
    body.data = chunk;
    body.size = kReadChunk;
    // Bytes already read (a small body comes with its head) are parsed here: a read
    // operation would only post its completion.
    std::size_t used = 0;
    if (conn.buffer.size() > 0) {
      used = parser->put(conn.buffer.data(), ec);
      conn.buffer.consume(used);
      if (ec == http::error::need_more) ec = {};
    }
    if (used == 0 && !ec) {
      co_await http::async_read_some(stream, conn.buffer, *parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec == http::error::need_buffer) ec = {};
    dog.move_to(Clock::now() + idle_timeout);
    std::size_t n = kReadChunk - parser->get().body().size;
    if (ec) {
      r.error = body_error(ec);
      co_return r;
    }
    // A redirect's own body is read only to keep the connection usable.
    if (n > 0 && !redirect && !sink.on_body(std::string_view(chunk, n))) {
      r.error = ForwardError{ForwardError::Stage::Stopped, {}};
      co_return r;
    }
  }
  r.reusable = parser->keep_alive() && conn.buffer.size() == 0;
  if (redirect) r.redirect = std::move(head);
  co_return r;
}

// The next URL, method and body after a redirect on the same origin; an error text when
// it is refused.
std::optional<std::string> follow(const ForwardHead& redirect, std::string& url,
                                  std::string& method, net::Headers& headers, std::string& body) {
  auto next = net::resolve_location(url, *net::find_header(redirect.headers, "Location"));
  if (!next) return "Invalid redirect location";
  if (net::redirect_turns_into_get(redirect.status, method)) {
    method = "GET";
    body.clear();
    net::drop_body_headers(headers);
  }
  url = std::move(*next);
  return std::nullopt;
}

}  // namespace

struct ForwardClient::Pool {
  std::shared_ptr<asio::ssl::context> tls = net::detail::make_client_tls_context();
  mutable std::mutex mutex;
  net::detail::KeptConnections<std::shared_ptr<Conn>> idle{kPoolBounds};  // guarded by mutex
  std::set<std::shared_ptr<Conn>> active;                                 // guarded by mutex
  bool closed = false;                                                    // guarded by mutex

  bool is_closed() const {
    std::lock_guard l(mutex);
    return closed;
  }
  // The test and the insertion share one lock, so a connection is either refused or in the list
  // that shutdown() walks.
  bool begin(const std::shared_ptr<Conn>& conn) {
    std::lock_guard l(mutex);
    if (closed) return false;
    active.insert(conn);
    return true;
  }
  void end(const std::shared_ptr<Conn>& conn) {
    std::lock_guard l(mutex);
    active.erase(conn);
  }

  std::shared_ptr<Conn> take(const std::string& key) {
    std::vector<std::shared_ptr<Conn>> stale;
    std::lock_guard l(mutex);
    auto conn = idle.take(
        key,
        [](Conn& c, bool look) {
          return look ? c.still_quiet() : c.open() && c.buffer.size() == 0;
        },
        stale);
    for (auto& c : stale) c->close();
    return conn;
  }

  void put(const std::string& key, std::shared_ptr<Conn> conn) {
    std::vector<std::shared_ptr<Conn>> dropped;
    std::lock_guard l(mutex);
    if (closed) {
      conn->close();
      return;
    }
    idle.put(key, std::move(conn), dropped);
    for (auto& c : dropped) c->close();
  }
};

namespace {

// Connects a new connection when needed, then runs one exchange. Runs on conn's strand.
awaitable<ExchangeResult> exchange_on(std::shared_ptr<ForwardClient::Pool> pool,
                                      std::shared_ptr<Conn> conn, Target target,
                                      const Outgoing& raw, bool head_only, ForwardSink& sink,
                                      net::detail::Watchdog& dog,
                                      std::chrono::milliseconds idle_timeout);

// Runs one exchange under the head and idle deadlines.
awaitable<ExchangeResult> run_exchange(std::shared_ptr<ForwardClient::Pool> pool,
                                       std::shared_ptr<Conn> conn, Target target,
                                       const Outgoing& raw, bool head_only, ForwardSink& sink,
                                       TunnelLimits limits) {
  net::detail::Watchdog dog(conn->strand, Clock::now() + limits.head_timeout, conn->abort);
  auto step = exchange_on(std::move(pool), conn, std::move(target), raw, head_only, sink, dog,
                          limits.idle_timeout);
  ExchangeResult r = co_await std::move(step);
  dog.stop();
  if (dog.fired()) r.reusable = false;
  if (dog.fired() && r.error) {
    r.nothing_received = false;  // never sent again: the service may be at work on it
    r.error = ForwardError{
        ForwardError::Stage::TimedOut,
        r.head_received ? fmt::format("no reply data for {} ms", limits.idle_timeout.count())
                        : fmt::format("no reply head within {} ms", limits.head_timeout.count())};
  }
  co_return r;
}

awaitable<ExchangeResult> exchange_on(std::shared_ptr<ForwardClient::Pool> pool,
                                      std::shared_ptr<Conn> conn, Target target,
                                      const Outgoing& raw, bool head_only, ForwardSink& sink,
                                      net::detail::Watchdog& dog,
                                      std::chrono::milliseconds idle_timeout) {
  ExchangeResult r;
  if (!conn->open()) {
    // The connect runs on a strand over the connection's; the socket then works on the
    // connection's strand itself.
    const Strand connecting(conn->strand);
    auto open = net::detail::open_stream(*conn, connecting, &conn->strand, target, pool->tls.get(),
                                         false, conn->abort);
    auto opened = co_await std::move(open);
    if (!opened) {
      r.error = ForwardError{ForwardError::Stage::Request, std::move(opened.error().message)};
      co_return r;
    }
  }
  if (conn->secure) {
    auto op = exchange(*conn->secure, *conn, raw, head_only, true, sink, dog, idle_timeout);
    r = co_await std::move(op);
  } else {
    auto op = exchange(*conn->plain, *conn, raw, head_only, true, sink, dog, idle_timeout);
    r = co_await std::move(op);
  }
  co_return r;
}

}  // namespace

std::optional<std::string> redirect_leaves_origin(const std::string& url,
                                                  const std::string& location) {
  auto base = boost::urls::parse_uri(url);
  auto ref = boost::urls::parse_uri_reference(location);
  boost::urls::url next;
  if (!base || !ref || !boost::urls::resolve(*base, *ref, next)) return std::nullopt;
  auto from = net::detail::parse_target(url, "http", "https");
  auto to = net::detail::parse_target(std::string(next.buffer()), "http", "https");
  if (from && to && net::detail::origin_key(*from) == net::detail::origin_key(*to))
    return std::nullopt;
  std::string origin(next.scheme());
  if (next.has_authority()) origin += "://" + std::string(next.encoded_host_and_port());
  return origin;
}

// An empty string is refused explicitly, because all_of is true for an empty range.
bool is_http_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar);
}

namespace {
// Takes the connection off the active list on every way out of the scope, a resend or an exception
// included. It holds its own pointers, so it still works after send() has moved the connection
// into the pool.
struct ActiveScope {
  std::shared_ptr<ForwardClient::Pool> pool;
  std::shared_ptr<Conn> conn;
  ~ActiveScope() { pool->end(conn); }
};
}  // namespace

// A null gate is replaced by a default one, so send() can read the limits without a test.
ForwardClient::ForwardClient(std::shared_ptr<ForwardGate> gate)
    : pool_(std::make_shared<Pool>()),
      gate_(gate ? std::move(gate) : std::make_shared<ForwardGate>()) {}

ForwardClient::~ForwardClient() {
  shutdown();
}

void ForwardClient::shutdown() {
  std::lock_guard l(pool_->mutex);
  pool_->closed = true;
  for (auto& [key, list] : pool_->idle.release())
    for (auto& conn : list) conn->close();
  for (const auto& conn : pool_->active) {
    asio::dispatch(conn->strand, [conn] {
      conn->abort->fire();
      conn->close();
    });
  }
}

std::size_t ForwardClient::idle_connections() const {
  std::lock_guard l(pool_->mutex);
  return pool_->idle.size();
}

awaitable<SendResult> ForwardClient::send(std::string method, std::string url, net::Headers headers,
                                          std::string body, ForwardSink& sink) {
  auto pool = pool_;
  const TunnelLimits limits = gate_->limits();
  auto ex = co_await asio::this_coro::executor;
  // A caller on a strand runs the exchange itself, on that strand; others hand it to a
  // strand of the connection's own.
  std::optional<asio::any_io_executor> caller_strand;
  if (auto* s = ex.target<Strand>()) {
    caller_strand = ex;
    ex = s->get_inner_executor();
  } else if (ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr) {
    caller_strand = ex;
  }
  for (int redirects = 0;; ++redirects) {
    auto target = net::detail::parse_target(url, "http", "https");
    if (!target) co_return ForwardError{ForwardError::Stage::Request, target.error()};
    auto raw = serialize(method, *target, headers, body);
    if (!raw) co_return ForwardError{ForwardError::Stage::Request, raw.error()};
    raw->url = &url;
    const std::string key = net::detail::origin_key(*target);
    const bool head_only = method == "HEAD" || method == "CONNECT";
    ExchangeResult r;
    for (bool first = true;; first = false) {
      auto conn = first ? pool->take(key) : nullptr;
      const bool reused = conn != nullptr;
      if (!conn) {
        conn = std::make_shared<Conn>(caller_strand ? *caller_strand
                                                    : asio::any_io_executor(asio::make_strand(ex)));
      } else if (caller_strand) {
        conn->strand = *caller_strand;  // before begin(): shutdown() reads it from then on
      }
      if (!pool->begin(conn)) {
        co_return ForwardError{ForwardError::Stage::Cancelled, "The client is shut down"};
      }
      ActiveScope in_use{pool, conn};
      if (caller_strand) {
        auto op = run_exchange(pool, conn, *target, *raw, head_only, sink, limits);
        r = co_await std::move(op);
      } else {
        // Not cancellable (Asio 1.26 can emit a cancellation into a co_spawn on another
        // strand after it completed); shutdown() ends the exchange instead.
        auto op = asio::co_spawn(
            conn->strand, run_exchange(pool, conn, *target, *raw, head_only, sink, limits),
            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
        r = co_await std::move(op);
      }
      if (r.reusable && method != "CONNECT") {
        pool->put(key, std::move(conn));
      } else {
        conn->close();
      }
      // A kept connection that the peer had closed meanwhile: once more on a new one, for a
      // method that may be carried out twice (the service may have done a POST and died).
      if (reused && r.error && r.nothing_received && net::may_resend(method)) continue;
      break;
    }
    if (r.error) {
      if (pool->is_closed() && r.error->stage != ForwardError::Stage::TimedOut)
        co_return ForwardError{ForwardError::Stage::Cancelled, r.error->message};
      co_return *r.error;
    }
    if (!r.redirect) co_return SendResult();
    if (redirects >= kMaxRedirects) {
      co_return ForwardError{ForwardError::Stage::Request, "Too many redirects"};
    }
    if (auto refused = follow(*r.redirect, url, method, headers, body)) {
      co_return ForwardError{ForwardError::Stage::Request, *refused};
    }
  }
}

}  // namespace zorvane::network
