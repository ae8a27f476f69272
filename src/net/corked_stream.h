#pragma once

// A stream layer that can hold writes back and send them together (internal to src/net).
// A WebSocket client writes each frame with its own write: a hundred log lines become a
// hundred TLS records and a hundred system calls. While corked, every write is copied into
// a buffer and reported done at once; the first write after uncorking sends all of it
// ahead of its own bytes, in the order written, control frames written meanwhile included.
// The held bytes leave only inside a write of the WebSocket stream, which never runs two
// writes at once: a write of our own beside it could interleave with an automatic pong.

#include <boost/asio/append.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/asio.h"

namespace zorvane::net::detail {

template <typename NextLayer>
class CorkedStream {
 public:
  using next_layer_type = NextLayer;
  using executor_type = typename NextLayer::executor_type;

  template <typename... Args>
  explicit CorkedStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  NextLayer& next_layer() noexcept { return next_; }
  const NextLayer& next_layer() const noexcept { return next_; }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          const std::size_t n = asio::buffer_size(buffers);
          if (corked_) {
            const std::size_t old = held_.size();
            held_.resize(old + n);
            asio::buffer_copy(asio::buffer(held_.data() + old, n), buffers);
            // Never completed inline: the caller's composed operation expects a completion
            // that comes after its initiation returned.
            asio::post(next_.get_executor(), asio::append(std::move(handler), error_code{}, n));
            return;
          }
          if (held_.empty()) {
            next_.async_write_some(buffers, std::move(handler));
            return;
          }
          // The held writes go out with this one, ahead of it. Only from inside a write of
          // the layer above, which orders its writes: never two writes on the connection.
          auto held = std::make_shared<std::string>(std::move(held_));
          held_.clear();
          std::vector<asio::const_buffer> all{asio::buffer(*held)};
          for (auto b : boost::beast::buffers_range_ref(buffers)) all.push_back(b);
          asio::async_compose<decltype(handler), void(error_code, std::size_t)>(
              [this, held, all = std::move(all), n, started = false](auto& self, error_code ec = {},
                                                                     std::size_t = 0) mutable {
                if (!started) {
                  started = true;
                  asio::async_write(next_, all, std::move(self));
                  return;
                }
                self.complete(ec, ec ? 0 : n);
              },
              handler, next_);
        },
        token, buffers);
  }

  // From now on writes are held, until uncork(). On the strand that owns the stream.
  void cork() { corked_ = true; }
  // The next write sends everything held before its own bytes, in one write.
  void uncork() { corked_ = false; }

 private:
  NextLayer next_;
  bool corked_ = false;
  std::string held_;
};

// The WebSocket closing handshake tears down the layer below.
template <typename NextLayer>
void teardown(boost::beast::role_type role, CorkedStream<NextLayer>& stream, error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <typename NextLayer, typename Handler>
void async_teardown(boost::beast::role_type role, CorkedStream<NextLayer>& stream,
                    Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace zorvane::net::detail
