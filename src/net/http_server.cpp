#include "net/http_server.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "core/log_targets.h"
#include "core/logging.h"
#include "core/run_on.h"
#include "core/task.h"
#include "core/wait_list.h"

namespace zorvane::net {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A request body that is counted and dropped as it arrives, so a large upload costs no
// memory beyond the read buffer. Past its limit it fails with body_limit; the parser's own
// limit is not used, since it refuses a large Content-Length before the head is complete.
struct DiscardBody {
  struct value_type {
    std::uint64_t seen = 0;
    std::uint64_t limit = 0;
  };

  // Beast's parser calls init() before the body, put() for each piece and finish() at the end.
  struct reader {
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      auto n = asio::buffer_size(buffers);
      body_.seen += n;
      // With a limit of 1000, pieces of 600 and 600 bytes bring seen to 1200 and fail on the
      // second; exactly 1000 passes.
      ec = body_.seen > body_.limit ? error_code(http::error::body_limit) : error_code{};
      return n;
    }
    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Response = http::response<http::span_body<const char>>;

}  // namespace

// One accepted connection; stop() closes its socket from the connection's strand.
struct Connection {
  explicit Connection(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
};

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  State(asio::any_io_executor ex, tcp::acceptor a, HttpServerLimits l)
      : executor(std::move(ex)),
        acceptor(std::move(a)),
        limits(l),
        slots(std::make_shared<detail::WaitList>()),
        drained(std::make_shared<detail::WaitList>()) {}

  asio::any_io_executor executor;  // each connection gets a strand of this
  tcp::acceptor acceptor;          // touched only on its own strand
  const HttpServerLimits limits;

  std::shared_ptr<detail::WaitList> slots;    // its mutex guards `live`
  std::size_t live = 0;                       // connections holding a slot
  std::shared_ptr<detail::WaitList> drained;  // waiters for live == 0

  std::mutex conns_mutex;
  bool stopped = false;                                                // guarded by conns_mutex
  std::uint64_t next_id = 0;                                           // guarded by conns_mutex
  std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> conns;  // guarded by conns_mutex

  awaitable<void> take_slot() {
    // Tests and claims in one step, and takes no lock itself: live is guarded by the mutex of the
    // list this is handed to.
    auto ready = [this] {
      if (live >= limits.max_connections) return false;
      ++live;
      return true;
    };
    auto wait = slots->async_wait(std::move(ready), asio::use_awaitable);
    co_await std::move(wait);
  }

  void release_slot() {
    bool empty = false;
    {
      std::lock_guard l(slots->mutex);
      // A waiting accept inherits the slot directly.
      if (!slots->complete_front()) --live;
      // Read while the lock is held. That lock is released before drained->mutex is taken, because
      // the check in wait_drained() locks slots->mutex and nesting the two the other way round
      // could deadlock.
      empty = live == 0;
    }
    if (empty) {
      std::lock_guard l(drained->mutex);
      drained->complete_all();
    }
  }

  awaitable<void> wait_drained() {
    auto ready = [this] {
      std::lock_guard l(slots->mutex);
      return live == 0;
    };
    auto wait = drained->async_wait(std::move(ready), asio::use_awaitable);
    co_await std::move(wait);
  }

  // A strand over the io_context's own executor when that is what runs the server: every
  // operation of a connection then dispatches through one type-erased layer instead of two.
  asio::any_io_executor connection_strand() const {
    if (const auto* io = executor.target<asio::io_context::executor_type>()) {
      return asio::make_strand(*io);
    }
    return asio::make_strand(executor);
  }

  // nullopt when the server is already stopping (the connection is dropped).
  std::optional<std::uint64_t> enlist(const std::shared_ptr<Connection>& c) {
    // Sharing one mutex with stop() closes the gap between them: either stop() finds the
    // connection in the map, or this sees stopped.
    std::lock_guard l(conns_mutex);
    if (stopped) return std::nullopt;
    auto id = next_id++;
    conns.emplace(id, c);
    return id;
  }
  void delist(std::uint64_t id) {
    std::lock_guard l(conns_mutex);
    conns.erase(id);
  }

  awaitable<void> session(std::shared_ptr<Connection> conn, Handler handler);
  awaitable<error_code> accept_loop(Handler handler);
};

namespace {

// After answering a client that is still sending, closing at once would reset the
// connection and could destroy the answer in flight: end our side, then drop what still
// arrives for a short while.
awaitable<void> linger(beast::tcp_stream& stream) {
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  // Set once for the whole loop, so a client that keeps sending is cut off after 2 s in all.
  stream.expires_after(std::chrono::seconds(2));
  std::array<char, 16 * 1024> sink;
  for (;;) {
    auto [read_ec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    if (read_ec) break;
  }
}

bool is_head(const http::request_parser<DiscardBody>& parser) {
  return parser.get().method() == http::verb::head;
}

}  // namespace

awaitable<void> HttpServer::State::session(std::shared_ptr<Connection> conn, Handler handler) {
  auto& stream = conn->stream;
  // Outlives the single request: it may already hold the start of the next one when a client
  // pipelines.
  beast::flat_buffer buffer(limits.header_limit);
  for (;;) {
    http::request_parser<DiscardBody> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
    parser.body_limit(boost::none);
    parser.get().body().limit = limits.body_limit;
    // One deadline for waiting for a request and reading its head and body, so it also ends an
    // idle kept-alive connection.
    stream.expires_after(limits.request_timeout);
    auto [head_ec, head_n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    if (head_ec) break;
    bool body_too_large = false;
    if (!parser.is_done()) {
      auto [body_ec, body_n] = co_await http::async_read(stream, buffer, parser, kTuple);
      if (body_ec == http::error::body_limit) {
        // The handler is still called and the client gets its answer, but the connection is not
        // kept.
        body_too_large = true;
      } else if (body_ec) {
        break;
      }
    }
    const auto& req = parser.get();
    error_code peer_ec;
    const auto peer = stream.socket().remote_endpoint(peer_ec).address();
    // An IPv6 listener may see an IPv4 client as a mapped address, for which the IPv6
    // is_loopback() is false, so the embedded address is tested. If the peer's address cannot be
    // read, the request does not count as local.
    const bool loopback =
        !peer_ec && (peer.is_loopback() ||
                     (peer.is_v6() && peer.to_v6().is_v4_mapped() &&
                      asio::ip::make_address_v4(asio::ip::v4_mapped, peer.to_v6()).is_loopback()));
    ServerRequest request{std::string(req.method_string()), std::string(req.target()), loopback};
    auto call = handler(std::move(request));
    ServerResponse answer = co_await std::move(call);

    auto view = answer.body_view();
    Response res{static_cast<http::status>(answer.status), req.version()};
    if (answer.content_type) res.set(http::field::content_type, *answer.content_type);
    // Points into answer, which must stay alive until the write has finished.
    res.body() = Response::body_type::value_type(view.data(), view.size());
    // The rest of an oversized body may still be on its way and would be parsed as the next
    // request.
    res.keep_alive(req.keep_alive() && !body_too_large);
    res.prepare_payload();
    const bool keep_alive = res.keep_alive();

    stream.expires_after(limits.write_timeout);
    error_code write_ec;
    // The head keeps the Content-Length set by prepare_payload(), but no body may follow it.
    if (is_head(parser)) {
      http::response_serializer<http::span_body<const char>> sr{res};
      auto [ec, n] = co_await http::async_write_header(stream, sr, kTuple);
      write_ec = ec;
    } else {
      auto [ec, n] = co_await http::async_write(stream, res, kTuple);
      write_ec = ec;
    }
    if (write_ec) break;
    if (!keep_alive) {
      if (body_too_large) co_await linger(stream);
      break;
    }
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.close();
}

awaitable<error_code> HttpServer::State::accept_loop(Handler handler) {
  for (;;) {
    co_await take_slot();
    auto [ec, socket] = co_await acceptor.async_accept(connection_strand(), kTuple);
    if (ec) {
      release_slot();
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return error_code{};
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE ||
          ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
        // Out of descriptors: give other connections time to end rather than spin.
        asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
        co_await pause.async_wait(kTuple);
        continue;
      }
      if (ec == asio::error::connection_aborted) continue;
      co_return ec;
    }
    auto conn = std::make_shared<Connection>(std::move(socket));
    auto id = enlist(conn);
    if (!id) {
      release_slot();
      continue;
    }
    auto ex = conn->stream.get_executor();
    asio::co_spawn(ex, session(conn, handler),
                   [id = *id, self = shared_from_this()](std::exception_ptr e) {
                     if (e) {
                       log::error(kHttpServerTarget, "Connection ended with an exception: {}",
                                  detail::describe(e));
                     }
                     self->delist(id);
                     self->release_slot();
                   });
  }
}

boost::system::result<std::shared_ptr<HttpServer>> HttpServer::bind(asio::any_io_executor ex,
                                                                    const Endpoint& endpoint,
                                                                    HttpServerLimits limits) {
  tcp::acceptor acceptor(asio::make_strand(ex));
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return ec;
  auto state = std::make_shared<State>(ex, std::move(acceptor), limits);
  return std::shared_ptr<HttpServer>(new HttpServer(std::move(state)));
}

HttpServer::~HttpServer() = default;

// Tells the port chosen by the system when bind() was given port 0; on failure it yields a default
// endpoint.
HttpServer::Endpoint HttpServer::local_endpoint() const {
  error_code ec;
  return state_->acceptor.local_endpoint(ec);
}

std::size_t HttpServer::connections() const {
  std::lock_guard l(state_->conns_mutex);
  return state_->conns.size();
}

awaitable<error_code> HttpServer::serve(Handler handler) {
  // A copy of the pointer keeps the State alive even if the HttpServer is destroyed meanwhile.
  auto st = state_;
  auto loop = run_on(st->acceptor.get_executor(), st->accept_loop(std::move(handler)));
  auto ec = co_await std::move(loop);
  co_await st->wait_drained();
  co_return ec;
}

void HttpServer::stop() {
  auto st = state_;
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard l(st->conns_mutex);
    st->stopped = true;
    for (auto& [id, weak] : st->conns) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  asio::post(st->acceptor.get_executor(), [st] {
    error_code ignored;
    st->acceptor.close(ignored);
  });
  for (auto& c : open) {
    // Runs on the connection's strand, since the session may be using the stream there; the
    // captured c keeps it alive until then.
    asio::post(c->stream.get_executor(), [c] { c->stream.close(); });
  }
}

}  // namespace zorvane::net
