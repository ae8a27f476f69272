/*
 * Serves scripted replies over a Unix socket from one background thread that runs an io_context.
 * accept_loop() starts a serve() coroutine per connection, which reads a request, records it,
 * calls the handler and writes the reply either whole or as chunks. The recorded requests are
 * shared with the test's thread and guarded by a mutex. The destructor stops the context and joins
 * the thread before the socket's folder is removed.
 */
#include "support/fake_engine.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/ascii.h"

namespace zorvane::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using local = asio::local::stream_protocol;

std::optional<std::string> FakeEngine::Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

FakeEngine::Reply FakeEngine::Reply::json(std::string body, unsigned status) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

struct FakeEngine::Impl {
  Handler handler;
  std::filesystem::path dir;
  std::filesystem::path socket;
  asio::io_context ctx;
  local::acceptor acceptor{ctx};
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<Request> requests;  // guarded by mutex

  asio::awaitable<void> serve(local::socket sock) {
    // Lives as long as the connection, not one request: a read may take in bytes of the next
    // request, and they must be there for the next turn of the loop.
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] =
          co_await http::async_read(sock, buffer, req, asio::as_tuple(asio::use_awaitable));
      // A client that closes between two requests ends up here too, as end of stream.
      if (ec) co_return;
      Request rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      for (const auto& f : req) rec.headers.emplace_back(f.name_string(), f.value());
      rec.body = req.body();
      {
        std::lock_guard l(mutex);
        // Recorded before the handler runs, so a test that has its reply finds the request in
        // requests().
        requests.push_back(rec);
      }
      // Runs on the only engine thread: while a handler blocks, no other connection makes
      // progress.
      Reply reply = handler(rec);
      if (reply.chunks.empty()) {
        http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
        for (const auto& [k, v] : reply.headers) res.set(k, v);
        res.body() = reply.body;
        res.keep_alive(req.keep_alive());
        // Sets Content-Length from the body, so it has to follow the body assignment; a body of
        // "{}" gives 2.
        res.prepare_payload();
        auto [wec, wn] = co_await http::async_write(sock, res, asio::as_tuple(asio::use_awaitable));
        if (wec || !req.keep_alive()) co_return;
      } else {
        http::response<http::empty_body> res{static_cast<http::status>(reply.status), 11};
        for (const auto& [k, v] : reply.headers) res.set(k, v);
        res.chunked(true);
        res.keep_alive(false);
        // Only the head goes through the serializer; the chunks are framed by hand below so that
        // each entry is a chunk of its own.
        http::response_serializer<http::empty_body> sr{res};
        auto [hec, hn] =
            co_await http::async_write_header(sock, sr, asio::as_tuple(asio::use_awaitable));
        if (hec) co_return;
        for (const auto& chunk : reply.chunks) {
          // Adds the size in hex and the line ends: a chunk "hello" goes out as 5, CRLF, hello,
          // CRLF.
          auto framed = http::make_chunk(asio::buffer(chunk));
          auto [cec, cn] =
              co_await asio::async_write(sock, framed, asio::as_tuple(asio::use_awaitable));
          if (cec) co_return;
        }
        if (reply.stall) {
          // Held until the client gives up and closes, or the engine goes away.
          char byte = 0;
          co_await sock.async_read_some(asio::buffer(&byte, 1),
                                        asio::as_tuple(asio::use_awaitable));
          co_return;
        }
        // The zero-size chunk tells the client that the body is complete; returning then destroys
        // the socket, in line with keep_alive(false).
        auto last = http::make_chunk_last();
        co_await asio::async_write(sock, last, asio::as_tuple(asio::use_awaitable));
        co_return;
      }
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(ctx, serve(std::move(sock)), asio::detached);
    }
  }
};

FakeEngine::FakeEngine(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  // mkdtemp() replaces the X's in place, so it needs a writable string, which afterwards holds the
  // real folder name.
  std::string tmpl = (std::filesystem::temp_directory_path() / "fake-engine-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  impl_->dir = tmpl;
  impl_->socket = impl_->dir / "docker.sock";
  local::endpoint ep(impl_->socket.string());
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Spawned before the thread starts, since run() returns at once on a context without work.
  asio::co_spawn(impl_->ctx, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->ctx.run(); });
}

FakeEngine::~FakeEngine() {
  // Pending reads and accepts are abandoned, so a stalled reply cannot hold up the join; a handler
  // that is already running must still return first.
  impl_->ctx.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  std::error_code ec;
  std::filesystem::remove_all(impl_->dir, ec);
}

std::string FakeEngine::socket_path() const {
  return impl_->socket.string();
}

std::vector<FakeEngine::Request> FakeEngine::requests() const {
  std::lock_guard l(impl_->mutex);
  return impl_->requests;
}

}  // namespace zorvane::test
