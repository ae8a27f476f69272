#pragma once

#include <boost/system/result.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/asio.h"
#include "core/wait_list.h"

namespace zorvane::net {

// Bytes of messages that a reader has handed on and their taker has not yet taken: the
// reader waits while they reach the limit, so what sits between the two is bounded in
// bytes as well as in count (a message of any size still passes once the rest is taken).
class ByteWindow {
 public:
  explicit ByteWindow(std::size_t limit) : limit_(limit) {}
  // Returns once the bytes held are below the limit, or the window is closed.
  awaitable<void> room();
  // Whether room() would return at once (checked first: no coroutine when there is room).
  bool has_room() const {
    std::lock_guard l(list_->mutex);
    return open_locked();
  }
  void add(std::size_t bytes);
  void take(std::size_t bytes);
  void close();
  void set_limit(std::size_t limit);

 private:
  bool open_locked() const { return closed_ || held_ < limit_; }

  std::shared_ptr<zorvane::detail::WaitList> list_ = std::make_shared<zorvane::detail::WaitList>();
  std::size_t limit_;     // guarded by list_->mutex
  std::size_t held_ = 0;  // guarded by list_->mutex
  bool closed_ = false;   // guarded by list_->mutex
};

struct WsFrame {
  enum class Kind { Text, Binary, Ping, Pong, Close, Error, End };
  Kind kind = Kind::Text;
  std::string data;              // message text/bytes, control payload, or the error text
  std::uint16_t close_code = 0;  // Close: the peer's status code; 0 when it sent none
};

// A client WebSocket (ws:// or wss://; same TLS rules as the HTTP client). The opening
// handshake sends no headers of the agent's own and asks for no subprotocol or extension.
// Incoming frames, control frames included, are read by the socket itself into a bounded
// queue: one task takes them with next_frame(); any task may send (sends are serialised).
// Pings from the peer are answered with pongs by the socket itself. Pongs are also counted
// as they arrive, so that liveness can be judged without waiting for the frames queued
// before them; control frames find a place in the queue only while it has room.
class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // Waits at most `window` for the next frame; nothing within the window is nullopt.
  // After the connection has failed or ended, returns an Error or End frame (again on
  // every call).
  virtual awaitable<std::optional<WsFrame>> next_frame(std::chrono::milliseconds window) = 0;
  // As next_frame(window), up to a point in time: a loop whose deadline sits on the grid
  // of the agent's other timers then wakes with them.
  virtual awaitable<std::optional<WsFrame>> next_frame_until(
      std::chrono::steady_clock::time_point deadline) {
    auto left = deadline - std::chrono::steady_clock::now();
    return next_frame(std::chrono::ceil<std::chrono::milliseconds>(std::max(left, left.zero())));
  }
  // Waits without limit for the next frame.
  virtual awaitable<WsFrame> next_frame() = 0;

  virtual awaitable<error_code> send_text(std::string text) = 0;
  // Text frames in order, as one operation (no other send comes between them); stops at
  // the first failure.
  virtual awaitable<error_code> send_texts(std::vector<std::string> texts) {
    for (auto& text : texts) {
      auto send = send_text(std::move(text));
      if (auto ec = co_await std::move(send)) co_return ec;
    }
    co_return error_code{};
  }
  virtual awaitable<error_code> send_binary(std::string bytes) = 0;
  virtual awaitable<error_code> send_ping(std::string payload = {}) = 0;
  // Pong frames received since the previous call (whether or not next_frame() has
  // reached them yet).
  virtual std::uint64_t take_pongs() = 0;
  // Drops the connection without a closing handshake.
  virtual void close() = 0;
  // With WsConnectOptions::count_taken_messages: `bytes` of the messages taken are handled
  // and leave the read-ahead.
  virtual void release_taken(std::size_t bytes) { (void)bytes; }
};

struct WsConnectOptions {
  std::size_t max_message_size = 16 * 1024 * 1024;
  // The socket reads ahead of next_frame() only while the messages it has queued hold less
  // than this (and fewer than its frame capacity).
  std::size_t max_queued_bytes = 1024 * 1024;
  // Messages taken by next_frame() still count against max_queued_bytes until the taker
  // hands them back (release_taken): a taker that works on what it took (a request frame
  // being read) holds the socket back as a full queue does.
  bool count_taken_messages = false;
  // Limit on setting the connection up (TCP, TLS and the opening handshake): a peer that
  // accepts and then says nothing must not hold the caller for ever. None: no limit.
  std::optional<std::chrono::milliseconds> setup_timeout = std::chrono::seconds(30);
};

// Opens a connection (from a coroutine, pass the URL as std::move(named local), as for
// http_request); the error text is fit for "Could not create web socket connection: {}".
awaitable<boost::system::result<std::shared_ptr<WebSocket>, std::string>> ws_connect(
    std::string url, WsConnectOptions options = {});

}  // namespace zorvane::net
