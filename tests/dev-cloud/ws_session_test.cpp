// The server's WebSocket session against a client that sends frames no library would.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/asio.h"
#include "dev-cloud/server.h"
#include "dev-cloud/ws_frame.h"

namespace zorvane::devcloud {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// Speaks WebSocket over a plain TCP socket: the constructor writes the upgrade request by hand,
// later sends add raw bytes, and all replies collect in one buffer. Frames are the part of that
// buffer after the blank line ending the HTTP head. For each malformed frame the test starts a
// fresh server, sends a good frame followed by the bad one, then checks both the session and the
// bytes on the wire.
class RawWsClient {
 public:
  explicit RawWsClient(std::uint16_t port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    send(
        "GET /ws/raw HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n");
  }

  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  void shutdown_send() { socket_.shutdown(tcp::socket::shutdown_send); }

  // Reads until `done(what came after the upgrade's head)` holds, the server ends the
  // connection or `timeout` passes.
  void read_until(const std::function<bool(std::string_view)>& done,
                  std::chrono::milliseconds timeout) {
    // A context that ran out of work stays stopped, so without this a second call would read
    // nothing.
    ioc_.restart();
    bool finished = false;
    std::function<void()> next = [&] {
      if (ended_ || done(frames())) {
        finished = true;
        return;
      }
      socket_.async_read_some(asio::buffer(chunk_), [&](error_code ec, std::size_t n) {
        // Returning without calling next() ends the chain of reads, which lets the final run()
        // return.
        if (ec == asio::error::operation_aborted) return;  // our own timeout
        received_.append(chunk_, n);
        if (ec) ended_ = true;
        next();
      });
    };
    next();
    ioc_.run_for(timeout);
    // The pending handler refers to locals of this call, so it is cancelled and then drained by
    // run() before they go away.
    if (!finished) socket_.cancel();
    ioc_.run();
  }

  // The view points into received_ and is invalid once more bytes are appended; it is empty until
  // the head is complete.
  std::string_view frames() const {
    auto end = received_.find("\r\n\r\n");
    if (end == std::string::npos) return {};
    return std::string_view(received_).substr(end + 4);
  }
  const std::string& received() const { return received_; }
  bool ended() const { return ended_; }

 private:
  asio::io_context ioc_;
  tcp::socket socket_;
  char chunk_[4096];
  std::string received_;
  bool ended_ = false;
};

bool has_close(std::string_view bytes) {
  for (const auto& f : ws::decode(bytes).frames)
    if (f.opcode == ws::Opcode::close) return true;
  return false;
}

struct BadFrameCase {
  const char* name;
  std::string bytes;
  std::uint16_t code;
};

// A frame that cannot be read fails the connection with a close frame that says why; what
// came before it still counts, and the connection ends once the client hangs up.
TEST(WsSession, AnUnreadableFrameFailsTheConnectionWithAClose) {
  // The lengths are explicit because the bytes contain zeros, at which a plain C string would
  // stop.
  const BadFrameCase cases[] = {
      {"reserved bit", std::string("\xC1\x00", 2), 1002},
      {"fragmented ping", std::string("\x09\x00", 2), 1002},
      {"4 GiB announced", std::string("\x82\x7F\x00\x00\x00\x01\x00\x00\x00\x00", 10), 1009},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    server.on_websocket("/ws/", [](std::shared_ptr<WsSession> s) { s->wait_closed(30s); });
    RawWsClient client(server.port());
    // "Hi", masked as a client must.
    client.send(std::string("\x81\x82\x01\x02\x03\x04\x49\x6B", 8) + c.bytes);

    auto session = server.wait_for_ws_session(0, 5s);
    ASSERT_TRUE(session);
    auto first = session->read(5s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->data, "Hi");

    client.read_until(has_close, 5s);
    ASSERT_EQ(client.received().rfind("HTTP/1.1 101", 0), 0u) << client.received();
    ws::Decoded reply = ws::decode(client.frames());
    ASSERT_EQ(reply.frames.size(), 1u) << client.received();
    const ws::Frame& close = reply.frames[0];
    EXPECT_EQ(close.opcode, ws::Opcode::close);
    EXPECT_FALSE(close.mask);
    ASSERT_GE(close.payload.size(), 2u);
    // The code is big-endian: 1002 arrives as 0x03 0xEA, and (3 << 8) | 234 gives 1002. The casts
    // keep 0xEA from turning negative where char is signed.
    EXPECT_EQ((static_cast<unsigned char>(close.payload[0]) << 8) |
                  static_cast<unsigned char>(close.payload[1]),
              c.code);
    EXPECT_EQ(session->received().size(), 1u);

    client.shutdown_send();
    // The predicate never holds, so only the end of the connection or the timeout stops this read;
    // ended() tells which.
    client.read_until([](std::string_view) { return false; }, 5s);
    EXPECT_TRUE(client.ended());
    EXPECT_TRUE(session->wait_closed(5s));
  }
}

}  // namespace
}  // namespace zorvane::devcloud
