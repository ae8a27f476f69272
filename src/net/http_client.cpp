#include "net/http_client.h"

#include <boost/beast/http/verb.hpp>
#include <variant>

#include "core/metrics.h"
#include "core/run_on.h"
#include "net/connection_pool.h"
#include "net/http_exchange.h"
#include "net/redirect_policy.h"
#include "net/transport.h"

namespace zorvane::net {

namespace http = boost::beast::http;
using detail::Abort;
using detail::AbortScope;
using detail::Aftermath;
using detail::ConnectionPool;
using detail::invalid_argument;
using detail::KeptConnection;
using detail::Strand;
using Clock = std::chrono::steady_clock;

namespace {

// A new connection to `target`, TLS set up when the scheme asks for it.
awaitable<boost::system::result<std::unique_ptr<KeptConnection>, HttpError>> open_connection(
    const Strand& strand, const detail::Target& target,
    const std::shared_ptr<asio::ssl::context>& tls, const std::shared_ptr<Abort>& abort) {
  auto conn = std::make_unique<KeptConnection>();
  conn->tls = tls;
  auto op = detail::open_stream(*conn, strand, nullptr, target, tls.get(), true, abort);
  auto opened = co_await std::move(op);
  abort->set(nullptr);
  if (!opened) co_return HttpError{opened.error().code, std::move(opened.error().message)};
  co_return std::move(conn);
}

// One request on a kept connection to the origin or a new one; the connection is kept
// again when the response leaves it usable. Runs on `strand`.
awaitable<HttpResult> one_exchange(const Strand& strand, const detail::Target& target,
                                   const HttpRequest& request,
                                   std::optional<Clock::time_point> deadline) {
  auto raw = detail::serialize(request, target.host_header, target.target);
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
      auto op = detail::exchange(*conn->secure, raw.bytes, request, *abort, idle, after);
      result = co_await std::move(op);
      metrics::add(metrics::Id::CloudBytesSent, raw.bytes.size());
      if (result) metrics::add(metrics::Id::CloudBytesReceived, result->body.size());
    } else {
      auto op = detail::exchange(*conn->plain, raw.bytes, request, *abort, idle, after);
      result = co_await std::move(op);
    }
    if (abort->fired) co_return result;
    if (result && after.reusable) pool.put(origin, std::move(conn));
    // A kept connection that the peer closed meanwhile: once more on a new one, unless the
    // peer may have carried the request out already and a second one would do it twice.
    if (!result && reused && after.nothing_received && may_resend(http::to_string(request.method)))
      continue;
    co_return result;
  }
}

awaitable<HttpResult> run_request(Strand strand, HttpRequest request) {
  std::optional<Clock::time_point> deadline;
  // Fixed once for the whole chain: with a 10 s timeout and 7 s spent on the first hop, the next
  // has 3 s left.
  if (request.timeout) deadline = Clock::now() + *request.timeout;
  for (int followed = 0;; ++followed) {
    auto target = detail::parse_target(request.url, "http", "https");
    if (!target) co_return HttpError{invalid_argument(), target.error()};
    // The exchange holds references to target and request; both live in this frame until it has
    // finished.
    auto op = one_exchange(strand, *target, request, deadline);
    auto result = co_await std::move(op);
    if (!result) co_return result;
    auto step = next_redirect(request, result->status, result->header("Location"), followed);
    if (std::holds_alternative<RedirectAnswer>(step)) co_return result;
    if (auto* refused = std::get_if<HttpError>(&step)) co_return std::move(*refused);
    request = std::move(std::get<HttpRequest>(step));
  }
}

}  // namespace

awaitable<HttpResult> http_request(HttpRequest request) {
  // Every operation of the exchange (and the watchdog) runs on one strand, whatever
  // thread the caller resumes on.
  Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  auto op = run_on(strand, run_request(strand, std::move(request)));
  auto result = co_await std::move(op);
  co_return std::move(result);
}

}  // namespace zorvane::net
