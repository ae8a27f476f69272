#pragma once

// The stream layer under a WebSocket client that lets the client write frames it encoded
// itself (internal to src/net). A WebSocket stream writes each frame with a composed
// operation of its own: a reply and its acknowledgements become several operations, TLS
// records and system calls. Frames encoded here leave as one write of raw bytes instead.
// The WebSocket stream still writes on its own (automatic pongs, the closing handshake, and
// the frames it is given), so the two kinds of write take turns: a raw write waits until
// the stream's writes under way have ended, and a write of the stream that arrives during a
// raw one starts once that is done. Never two writes on the connection at once.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/detail/prng.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/asio.h"

namespace zorvane::net::detail {

// Largest text encoded here: the WebSocket stream sends a longer one in several frames of
// its write buffer's size (4096 bytes), so that one is left to it.
inline constexpr std::size_t kOwnFrameMaxPayload = 4096;

// Appends one masked client text frame (RFC 6455, FIN set, no extension) holding `text`
// (at most kOwnFrameMaxPayload bytes).
inline void append_text_frame(std::string& out, std::string_view text) {
  const std::size_t n = text.size();
  out += static_cast<char>(0x81);
  if (n < 126) {
    out += static_cast<char>(0x80 | n);
  } else {
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>((n >> 8) & 0xff);
    out += static_cast<char>(n & 0xff);
  }
  // The WebSocket stream's own generator of masking keys.
  const std::uint32_t key = boost::beast::websocket::detail::make_prng(true)();
  const unsigned char mask[4] = {
      static_cast<unsigned char>(key), static_cast<unsigned char>(key >> 8),
      static_cast<unsigned char>(key >> 16), static_cast<unsigned char>(key >> 24)};
  out.append(reinterpret_cast<const char*>(mask), 4);
  const std::size_t at = out.size();
  out.resize(at + n);
  char* dst = out.data() + at;
  // Eight bytes at a time: the key repeated twice lines up with every 8-byte step.
  std::uint64_t wide;
  std::memcpy(&wide, mask, 4);
  std::memcpy(reinterpret_cast<char*>(&wide) + 4, mask, 4);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    word ^= wide;
    std::memcpy(dst + i, &word, 8);
  }
  for (; i < n; ++i) dst[i] = static_cast<char>(static_cast<unsigned char>(text[i]) ^ mask[i & 3]);
}

template <typename NextLayer>
class CorkedStream {
 public:
  using next_layer_type = NextLayer;
  using executor_type = typename NextLayer::executor_type;

  template <typename... Args>
  explicit CorkedStream(Args&&... args)
      : next_(std::forward<Args>(args)...), idle_(next_.get_executor()) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  NextLayer& next_layer() noexcept { return next_; }
  const NextLayer& next_layer() const noexcept { return next_; }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  // A write of the WebSocket stream: at once, or after the raw write under way.
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        [this, buffers, started = false](auto& self, error_code ec = {},
                                         std::size_t n = 0) mutable {
          if (!started) {
            started = true;
            if (raw_busy_) {
              std::vector<asio::const_buffer> copy;
              for (auto b : boost::beast::buffers_range_ref(buffers)) copy.push_back(b);
              parked_.emplace(Parked{std::move(copy), std::move(self)});
              return;
            }
            ++inner_;
            next_.async_write_some(buffers, std::move(self));
            return;
          }
          if (--inner_ == 0 && raw_waiting_) idle_.cancel();
          self.complete(ec, n);
        },
        token, next_);
  }

  // Writes `bytes` (whole frames) once the WebSocket stream's writes under way have ended.
  // Not cancellable: a frame is never left half written. On the strand that owns the stream.
  awaitable<error_code> write_raw(const std::string& bytes) {
    const auto uncancellable = [](error_code& ec) {
      return asio::bind_cancellation_slot(asio::cancellation_slot(),
                                          asio::redirect_error(asio::use_awaitable, ec));
    };
    error_code ec;
    while (inner_ > 0) {
      raw_waiting_ = true;
      idle_.expires_at(asio::steady_timer::time_point::max());
      co_await idle_.async_wait(uncancellable(ec));
      raw_waiting_ = false;
    }
    raw_busy_ = true;
    ec = {};
    co_await asio::async_write(next_, asio::buffer(bytes), uncancellable(ec));
    raw_busy_ = false;
    if (parked_) {
      auto parked = std::move(*parked_);
      parked_.reset();
      ++inner_;
      next_.async_write_some(parked.buffers, std::move(parked.handler));
    }
    co_return ec;
  }

 private:
  struct Parked {
    std::vector<asio::const_buffer> buffers;
    asio::any_completion_handler<void(error_code, std::size_t)> handler;
  };

  NextLayer next_;
  asio::steady_timer idle_;       // woken when the last write of the stream ends
  std::size_t inner_ = 0;         // writes of the WebSocket stream under way
  bool raw_busy_ = false;         // a raw write is under way
  bool raw_waiting_ = false;      // a raw write waits on idle_
  std::optional<Parked> parked_;  // the stream's write that waits for the raw one (at most one)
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
