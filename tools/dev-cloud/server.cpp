#include "dev-cloud/server.h"

#include <openssl/evp.h>

#include <algorithm>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/ascii.h"
#include "core/asio.h"
#include "core/base64.h"
#include "dev-cloud/ws_frame.h"

namespace zorvane::devcloud {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using Socket = asio::generic::stream_protocol::socket;
using TlsStream = ssl::stream<Socket>;

namespace {

// Returns -1 for anything that is not a hex digit, which percent_decode() uses to tell a real
// escape from a stray percent sign.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Malformed or cut-off escapes are kept as they are, and '+' is not turned into a space. "a%2Fb"
// gives "a/b" (2 * 16 + 15 = 47), while "50%" and "%zz" come back unchanged.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Computes the Sec-WebSocket-Accept value of RFC 6455: SHA-1 over the client's key followed by the
// protocol's fixed GUID, then base64 of the raw digest bytes, not of their hex form.
std::string websocket_accept(const std::string& key) {
  std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr);
  return base64::encode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// A whole, unmasked frame: what the server sends.
std::string server_frame(ws::Opcode opcode, std::string payload) {
  ws::Frame frame;
  frame.opcode = opcode;
  frame.payload = std::move(payload);
  return ws::encode(frame);
}

// The status code goes first in network byte order, then the reason text. Code 1002 is 0x03EA, so
// the payload starts with the bytes 03 and EA.
std::string close_payload(std::uint16_t code, std::string_view reason) {
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xFF));
  payload += reason;
  return payload;
}

// Leaves out the blank line that ends the head, so that write_reply() can still add its framing
// and Connection headers.
std::string head_text(unsigned status, const Headers& headers) {
  std::string s = "HTTP/1.1 " + std::to_string(status) + " " +
                  std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\r\n";
  for (const auto& [k, v] : headers) s += k + ": " + v + "\r\n";
  return s;
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return iequals(h.first, name); });
}

// Byte-stream operations of one connection, whatever its transport, for the WebSocket
// framing code. Only used on the server's thread.
// The transport's operations as free coroutines: the std::function members hold plain
// lambdas that call them, so no coroutine keeps its captures in a lambda object.
template <typename Stream>
awaitable<std::size_t> read_some_from(Stream& stream, asio::mutable_buffer b) {
  co_return co_await stream.async_read_some(b, asio::use_awaitable);
}

template <typename Stream>
awaitable<void> write_all_to(Stream& stream, asio::const_buffer b) {
  co_await asio::async_write(stream, b, asio::use_awaitable);
}

// Hides whether the stream is plain or TLS. The session awaits read_some and write, which throw on
// failure, and calls cut to close the socket at once.
struct Transport {
  std::function<awaitable<std::size_t>(asio::mutable_buffer)> read_some;
  std::function<awaitable<void>(asio::const_buffer)> write;
  std::function<void()> cut;
  // Orderly end of the byte stream (TLS close_notify), bounded in time.
  std::function<awaitable<void>()> finish;
};

}  // namespace

// Names are compared without regard to case, and the first match wins when a header is repeated.
std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// Without a '?', find() gives npos and substr() returns the whole target. The path is not
// percent-decoded.
std::string Request::path() const {
  return target.substr(0, target.find('?'));
}

// Splits the query by hand and returns the first parameter whose decoded name matches. For
// "/p?a%62=1&c", "ab" gives "1", "c" gives an empty string because it has no '=', and "d" gives
// nullopt.
std::optional<std::string> Request::query_param(std::string_view name) const {
  auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    // For the last pair amp is npos, so substr() takes all that is left and the loop ends below
    // instead of stepping past the end.
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    if (percent_decode(pair.substr(0, eq)) == name)
      return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

Reply Reply::json(std::string body, unsigned status) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

Reply Reply::text(std::string body, unsigned status) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain"}};
  r.body = std::move(body);
  return r;
}

Reply Reply::status_only(unsigned status) {
  Reply r;
  r.status = status;
  return r;
}

// ---------------------------------------------------------------------------------------
// WebSocket session: our own framing (dev-cloud/ws_frame.h), not Beast's stream, so that tests
// control every frame, automatic pongs included.

class WsSessionImpl : public WsSession, public std::enable_shared_from_this<WsSessionImpl> {
 public:
  WsSessionImpl(asio::io_context& ioc, Request request, Transport transport)
      : ioc_(ioc),
        request_(std::move(request)),
        transport_(std::move(transport)),
        wake_(ioc),
        resume_(ioc) {}

  const Request& request() const override { return request_; }

  void send_text(std::string text) override {
    enqueue(server_frame(ws::Opcode::text, std::move(text)));
  }
  void send_binary(std::string bytes) override {
    enqueue(server_frame(ws::Opcode::binary, std::move(bytes)));
  }
  void send_ping(std::string payload) override {
    enqueue(server_frame(ws::Opcode::ping, std::move(payload)));
  }
  void send_pong(std::string payload) override {
    enqueue(server_frame(ws::Opcode::pong, std::move(payload)));
  }

  // Queues the close frame behind the frames already waiting, so those still go out first. Setting
  // close_sent_ in the same locked section makes enqueue() refuse later frames, and a second
  // close() does nothing.
  void close(std::uint16_t code, std::string reason) override {
    {
      std::lock_guard l(mutex_);
      if (close_sent_ || !open_) return;
      close_sent_ = true;
      outbox_.push_back(server_frame(ws::Opcode::close, close_payload(code, reason)));
    }
    // Timers are not thread-safe and close() may be called from a handler's thread, so the wake-up
    // and the deadline are set on the server thread.
    asio::post(ioc_, [self = shared_from_this()] {
      self->wake_.cancel();
      self->cut_later();  // the peer has 2 s to answer the close frame
    });
  }

  // Drops the connection without a close frame. The work is posted, so the session may still count
  // as open when this returns; wait_closed() waits for the effect.
  void cut() override {
    if (!is_open()) return;
    asio::post(ioc_, [self = shared_from_this()] { self->cut_now(); });
  }

  void set_auto_pong(bool on) override {
    std::lock_guard l(mutex_);
    auto_pong_ = on;
  }

  // A pause takes hold before the next read from the socket; a read already pending still
  // completes and its frames are handled. While paused, close frames from the peer go unseen as
  // well.
  void set_reading(bool on) override {
    asio::post(ioc_, [self = shared_from_this(), on] {
      self->reading_ = on;
      // Wakes a reader parked in read_loop(). When the call turns reading off the wake-up is
      // harmless, since the loop tests reading_ again.
      self->resume_.cancel();
    });
  }

  // Messages that arrived before the connection ended can still be read afterwards. nullopt
  // therefore means either that the time ran out or that the session is closed and its inbox
  // empty.
  std::optional<WsMessage> read(std::chrono::milliseconds timeout) override {
    std::unique_lock l(mutex_);
    cv_.wait_for(l, timeout, [&] { return !inbox_.empty() || !open_; });
    if (inbox_.empty()) return std::nullopt;
    auto m = std::move(inbox_.front());
    inbox_.pop_front();
    return m;
  }

  std::vector<WsMessage> received() const override {
    std::lock_guard l(mutex_);
    return all_received_;
  }
  bool is_open() const override {
    std::lock_guard l(mutex_);
    return open_;
  }
  bool wait_closed(std::chrono::milliseconds timeout) const override {
    std::unique_lock l(mutex_);
    return cv_.wait_for(l, timeout, [&] { return !open_; });
  }
  std::vector<std::string> pings_received() const override {
    std::lock_guard l(mutex_);
    return pings_;
  }
  std::vector<std::string> pongs_received() const override {
    std::lock_guard l(mutex_);
    return pongs_;
  }
  std::optional<std::uint16_t> close_code_received() const override {
    std::lock_guard l(mutex_);
    return close_code_;
  }

  // Runs on the server's thread until the connection ends.
  awaitable<void> run(std::string leftover) {
    using namespace asio::experimental::awaitable_operators;
    // Waits for both loops. Whichever way the reader ends, it calls cut_now(), which wakes the
    // writer so that it ends too.
    co_await (read_loop(std::move(leftover)) && write_loop());
  }

  // Server thread only.
  void cut_later() {
    // The handler owns the timer and the session, so both live until it fires. Nothing cancels it,
    // so it may fire after the connection has ended, which cut_now() tolerates.
    auto timer = std::make_shared<asio::steady_timer>(ioc_, std::chrono::seconds(2));
    timer->async_wait([self = shared_from_this(), timer](error_code ec) {
      if (!ec) self->cut_now();
    });
  }

  // May run several times for one session. open_ is cleared before the timers are cancelled, so
  // the loops that wake up find the session closed instead of waiting again.
  void cut_now() {
    mark_closed();
    if (transport_.cut) transport_.cut();
    wake_.cancel();
    resume_.cancel();
  }

 private:
  // A failed shutdown is ignored because the callers cut the connection right after it.
  awaitable<void> finish_transport() {
    if (!transport_.finish) co_return;
    try {
      co_await transport_.finish();
    } catch (const std::exception&) {
    }
  }

  // Frames are dropped silently once the session is closed or a close frame is queued, as no frame
  // may follow a close frame.
  void enqueue(std::string frame) {
    {
      std::lock_guard l(mutex_);
      if (!open_ || close_sent_) return;
      outbox_.push_back(std::move(frame));
      // One wake-up for the frames queued before the writer runs.
      if (wake_posted_) return;
      wake_posted_ = true;
    }
    // No wake-up is lost: if the frame arrives after the writer looked at the queue but before it
    // waits, this handler still runs later on the same thread and cancels the wait. The flag is
    // cleared before the cancel so that the next frame posts again.
    asio::post(ioc_, [self = shared_from_this()] {
      {
        std::lock_guard l(self->mutex_);
        self->wake_posted_ = false;
      }
      self->wake_.cancel();
    });
  }

  // Wakes threads blocked in read() as well as those in wait_closed(). The notification comes
  // after the lock is released, so they need not wait for it.
  void mark_closed() {
    {
      std::lock_guard l(mutex_);
      open_ = false;
    }
    cv_.notify_all();
  }

  // Sends what outbox_ holds and sleeps on wake_ when it is empty. A write error ends the whole
  // session through cut_now().
  awaitable<void> write_loop() {
    try {
      for (;;) {
        // The frames already waiting go out in one write (up to a close frame, which ends
        // the batch, or about 64 KiB), as a busy server's socket would carry them.
        std::optional<std::string> frames;
        bool open = true;
        bool is_close = false;
        {
          std::lock_guard l(mutex_);
          open = open_;
          // The size is tested before a frame is added, so a batch can pass 64 KiB by one frame:
          // 65000 bytes waiting plus a frame of 10000 go out as 75000.
          while (!outbox_.empty() && !is_close && (!frames || frames->size() < 65536)) {
            // The low four bits of a frame's first byte are its opcode and 8 means close, so a
            // whole close frame starts with 0x88. The queue holds encoded frames, which is why the
            // byte is inspected here.
            is_close = (static_cast<unsigned char>(outbox_.front()[0]) & 0x0F) == 8;
            if (!frames) {
              frames = std::move(outbox_.front());
            } else {
              *frames += outbox_.front();
            }
            outbox_.pop_front();
          }
        }
        // Frames just taken from the queue are discarded when the session was cut in the meantime.
        if (!open) co_return;
        if (!frames) {
          // The timer serves as a condition variable for the coroutine: it does not expire in
          // practice and ends only by cancel(), whose error is redirected into ec and ignored.
          wake_.expires_at(asio::steady_timer::time_point::max());
          error_code ec;
          co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          continue;
        }
        co_await transport_.write(asio::buffer(*frames));
        bool peer_closed = false;
        {
          // Checked after the write, since the peer's close frame may come in while ours is being
          // sent. If it has not come, the loop goes on and sleeps until the session is cut.
          std::lock_guard l(mutex_);
          peer_closed = close_code_.has_value() || close_received_;
        }
        // Our close frame answered theirs: the server ends the TCP connection.
        // (the reader ends it when the peer hangs up; the peer gets 2 s to do so).
        if (is_close && peer_closed) {
          cut_later();
          co_return;
        }
      }
    } catch (const std::exception&) {
      cut_now();
    }
  }

  // Turns the byte stream into frames and acts on them until the peer hangs up, the connection is
  // cut or a closing handshake completes. buf starts with bytes that came along with the upgrade
  // request, so it is decoded before the first read.
  awaitable<void> read_loop(std::string buf) {
    char chunk[16384];
    try {
      for (;;) {
        ws::Decoded decoded = ws::decode(buf);
        // Good frames ahead of a bad one in the same buffer are still handled before the error is.
        for (ws::Frame& frame : decoded.frames) {
          if (on_frame(std::move(frame))) {
            co_await finish_transport();
            cut_now();
            co_return;
          }
        }
        if (decoded.error) {
          fail(*decoded.error);
          // Nothing after a bad frame can be framed: what follows is dropped until the peer
          // hangs up or the cut comes.
          for (;;) co_await transport_.read_some(asio::buffer(chunk));
        }
        // Keeps only the start of a frame that has not fully arrived; the next read appends to it.
        buf.erase(0, decoded.used);
        // is_open() is part of the test so that cut_now() can end a paused session; with reading_
        // alone the loop would wait again and run() would not finish.
        while (!reading_ && is_open()) {
          resume_.expires_at(asio::steady_timer::time_point::max());
          error_code ec;
          co_await resume_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        std::size_t n = co_await transport_.read_some(asio::buffer(chunk));
        buf.append(chunk, n);
      }
    } catch (const std::exception&) {
    }
    bool handshake_done = false;
    {
      // Reached when a read failed, often because the peer hung up. The orderly TLS end is tried
      // only if close frames went both ways; otherwise the socket is just closed.
      std::lock_guard l(mutex_);
      handshake_done = close_received_ && close_sent_;
    }
    if (handshake_done) co_await finish_transport();
    cut_now();
  }

  // What one frame from the peer does to the session; true once it completes a closing
  // handshake that we began. Server thread only.
  bool on_frame(ws::Frame frame) {
    switch (frame.opcode) {
      case ws::Opcode::text:
      case ws::Opcode::binary:
      case ws::Opcode::continuation:
        on_data(frame);
        return false;
      case ws::Opcode::ping: {
        bool answer = false;
        {
          std::lock_guard l(mutex_);
          pings_.push_back(frame.payload);
          answer = auto_pong_;
        }
        // Sent after the lock is released, because send_pong() locks the same non-recursive mutex
        // in enqueue().
        if (answer) send_pong(std::move(frame.payload));
        return false;
      }
      case ws::Opcode::pong: {
        std::lock_guard l(mutex_);
        pongs_.push_back(std::move(frame.payload));
        return false;
      }
      case ws::Opcode::close:
        return on_close(frame.payload);
    }
    return false;
  }

  // A continuation with no first frame before it is kept as the previous message's kind.
  void on_data(ws::Frame& frame) {
    if (frame.opcode != ws::Opcode::continuation) {
      message_binary_ = frame.opcode == ws::Opcode::binary;
      message_.clear();
    }
    message_ += frame.payload;
    if (!frame.fin) return;
    {
      std::lock_guard l(mutex_);
      WsMessage m{message_binary_, std::move(message_)};
      // Stored twice on purpose: read() empties inbox_, while received() returns the full history
      // from all_received_.
      all_received_.push_back(m);
      inbox_.push_back(std::move(m));
    }
    cv_.notify_all();
    // A moved-from string has an unspecified value, so it is cleared before a later continuation
    // can append to it.
    message_.clear();
  }

  // Returns true if our close frame was already queued, so the handshake is complete and the
  // reader may end the connection. Otherwise it queues an answer and leaves the ending to the
  // writer and the peer.
  bool on_close(const std::string& payload) {
    {
      std::lock_guard l(mutex_);
      close_received_ = true;
      // The casts keep bytes above 0x7F from being sign-extended: 03 E8 must give 3 * 256 + 232 =
      // 1000. A close frame with an empty payload has no code, so close_code_ stays unset.
      if (payload.size() >= 2)
        close_code_ = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                 static_cast<unsigned char>(payload[1]));
      if (close_sent_) return true;
      close_sent_ = true;
      // The answer repeats the peer's status code without its reason; an empty payload is answered
      // with an empty one.
      outbox_.push_back(server_frame(ws::Opcode::close, payload.substr(0, 2)));
    }
    wake_.cancel();
    return false;
  }

  // A frame that cannot be read fails the connection: a close frame says why and the
  // connection is cut once the peer hangs up, or after 2 s.
  void fail(ws::FrameError error) {
    // RFC 6455 assigns 1009 to a message that is too big and 1002 to a protocol error.
    const std::uint16_t code = error == ws::FrameError::oversized ? 1009 : 1002;
    {
      std::lock_guard l(mutex_);
      if (!close_sent_ && open_) {
        close_sent_ = true;
        outbox_.push_back(
            server_frame(ws::Opcode::close, close_payload(code, ws::to_string(error))));
      }
    }
    wake_.cancel();
    cut_later();
  }

  // The timers belong to this context too, so a session must be destroyed before the server's
  // io_context is.
  asio::io_context& ioc_;
  Request request_;
  Transport transport_;
  asio::steady_timer wake_;    // server thread only
  asio::steady_timer resume_;  // server thread only
  bool reading_ = true;        // server thread only

  // Guards the fields from open_ to close_code_, which the server thread shares with callers of
  // the public methods. It is mutable so that the const getters can lock it.
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool open_ = true;
  // Set when the close frame is queued, not when it has been written.
  bool close_sent_ = false;
  // Kept apart from close_code_ because a close frame may carry no code.
  bool close_received_ = false;
  bool auto_pong_ = true;
  bool wake_posted_ = false;
  std::deque<std::string> outbox_;
  std::deque<WsMessage> inbox_;
  std::vector<WsMessage> all_received_;
  std::vector<std::string> pings_;
  std::vector<std::string> pongs_;
  std::optional<std::uint16_t> close_code_;
  // The message being reassembled from its frames (server thread only).
  std::string message_;
  bool message_binary_ = false;
};

// ---------------------------------------------------------------------------------------

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  // The gate runs before the upgrade and can return a reply that refuses it; an empty gate lets
  // the upgrade through. The handler then runs on the session's own thread.
  struct WsRoute {
    WsHandler handler;
    WsGate gate;
  };

  ServerOptions options;
  // Declared before the acceptors, sessions and cutters, so it is destroyed after them; their
  // sockets and timers need it until then.
  asio::io_context ioc{1};
  std::optional<ssl::context> tls;
  std::optional<asio::ip::tcp::acceptor> tcp_acceptor;
  std::optional<asio::local::stream_protocol::acceptor> unix_acceptor;
  std::uint16_t port = 0;
  std::thread thread;

  // Guards the fields from http_handler to session_threads. It is not held while a handler or gate
  // runs, so those may call Server methods that lock it.
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  HttpHandler http_handler;
  std::map<std::string, WsRoute> ws_routes;
  std::vector<Request> requests;
  std::size_t connections = 0;
  std::vector<bool> tls_handshakes;
  std::size_t tls_tickets_presented = 0;
  std::vector<std::shared_ptr<WsSession>> sessions;
  std::vector<std::thread> session_threads;
  // One closure per live connection, by id, that closes its socket. Each also holds the stream, so
  // untrack() must run for the stream to be released.
  std::map<std::uint64_t, std::function<void()>> cutters;  // server thread only
  std::uint64_t next_connection = 0;                       // server thread only
  bool stopped = false;                                    // server thread only
  bool down = false;                                       // server thread only

  // Called before the gate or handler sees the request, so wait_for_requests() can return before a
  // reply has been sent.
  void record(const Request& r) {
    {
      std::lock_guard l(mutex);
      requests.push_back(r);
    }
    cv.notify_all();
  }

  // Closing the acceptor makes the pending accept throw; that ends the loop, and asio::detached
  // discards the exception.
  awaitable<void> accept_tcp() {
    for (;;) {
      auto s = co_await tcp_acceptor->async_accept(asio::use_awaitable);
      s.set_option(asio::ip::tcp::no_delay(true));
      start(Socket(std::move(s)));
    }
  }

  awaitable<void> accept_unix() {
    for (;;) {
      auto s = co_await unix_acceptor->async_accept(asio::use_awaitable);
      start(Socket(std::move(s)));
    }
  }

  // Connections closed because the server is down are not counted. The others count from here,
  // before any TLS handshake, so connection_count() includes those whose handshake fails.
  void start(Socket socket) {
    if (down) {  // taken down: a connection is closed as it comes
      error_code ec;
      socket.close(ec);
      return;
    }
    {
      std::lock_guard l(mutex);
      ++connections;
    }
    if (tls) {
      auto stream = std::make_shared<TlsStream>(std::move(socket), *tls);
      asio::co_spawn(ioc, serve_tls(stream), asio::detached);
    } else {
      auto stream = std::make_shared<Socket>(std::move(socket));
      asio::co_spawn(ioc, serve(stream), asio::detached);
    }
  }

  awaitable<void> serve_tls(std::shared_ptr<TlsStream> stream) {
    // Registered before the handshake, so a client that stalls in it can still be cut.
    std::uint64_t id = track([stream] {
      error_code ec;
      beast::get_lowest_layer(*stream).close(ec);
    });
    try {
      co_await stream->async_handshake(ssl::stream_base::server, asio::use_awaitable);
      {
        std::lock_guard l(mutex);
        // Only completed handshakes add an entry, in the order they complete; true means the
        // session was resumed.
        tls_handshakes.push_back(SSL_session_reused(stream->native_handle()) == 1);
      }
      co_await serve_http(*stream, stream);
    } catch (const std::exception&) {
    }
    untrack(id);
  }

  awaitable<void> serve(std::shared_ptr<Socket> stream) {
    std::uint64_t id = track([stream] {
      error_code ec;
      stream->close(ec);
    });
    try {
      co_await serve_http(*stream, stream);
    } catch (const std::exception&) {
    }
    untrack(id);
  }

  std::uint64_t track(std::function<void()> cut) {
    std::uint64_t id = ++next_connection;
    // A connection whose coroutine first runs after the stop has missed cut_all(), so it is cut at
    // once. Its id is not in the map, and erasing it later does nothing.
    if (stopped) {
      cut();
    } else {
      cutters.emplace(id, std::move(cut));
    }
    return id;
  }
  void untrack(std::uint64_t id) { cutters.erase(id); }

  // Returning 1 lets OpenSSL go on and issue the ticket, with no application data added.
  static int generate_ticket(SSL*, void*) { return 1; }

  // Counts presented tickets and applies the resumption option; otherwise OpenSSL's own rule.
  static SSL_TICKET_RETURN decrypt_ticket(SSL*, SSL_SESSION*, const unsigned char*, size_t,
                                          SSL_TICKET_STATUS status, void* arg) {
    auto* impl = static_cast<Impl*>(arg);
    const bool decrypted = status == SSL_TICKET_SUCCESS || status == SSL_TICKET_SUCCESS_RENEW;
    // A ticket that could not be decrypted was still presented, so it counts; statuses for a
    // missing or empty ticket do not.
    if (decrypted || status == SSL_TICKET_NO_DECRYPT) {
      std::lock_guard l(impl->mutex);
      ++impl->tls_tickets_presented;
    }
    // Ignoring the ticket leads to a full handshake, after which the client is given a new one.
    if (!decrypted || !impl->options.tls_resumption) return SSL_TICKET_RETURN_IGNORE_RENEW;
    return status == SSL_TICKET_SUCCESS ? SSL_TICKET_RETURN_USE : SSL_TICKET_RETURN_USE_RENEW;
  }

  // Picks the longest registered prefix of the path. With "/ws" and "/ws/echo", the path
  // "/ws/echo/1" matches lengths 3 and 8 and gets the second. Prefixes are plain text, so "/ws"
  // also matches "/wsx". A copy is returned so that the route can be used without the lock.
  std::optional<WsRoute> route_for(const std::string& path) {
    std::lock_guard l(mutex);
    std::optional<WsRoute> best;
    std::size_t best_len = 0;
    for (const auto& [prefix, route] : ws_routes) {
      if (path.rfind(prefix, 0) == 0 && (!best || prefix.size() >= best_len)) {
        best = route;
        best_len = prefix.size();
      }
    }
    return best;
  }

  template <typename Stream>
  static awaitable<void> write_all(Stream& stream, std::string_view data) {
    co_await asio::async_write(stream, asio::buffer(data), asio::use_awaitable);
  }

  // TLS: send close_notify and wait (at most 1 s) for the peer's. Plain: nothing to do.
  awaitable<void> finish_stream(Socket&) { co_return; }
  awaitable<void> finish_stream(TlsStream& stream) {
    asio::steady_timer guard(ioc, std::chrono::seconds(1));
    // Closing the socket makes a stuck shutdown fail, which ends the wait below. If the shutdown
    // finishes first, destroying the timer cancels this wait, and the handler then does nothing
    // with the stream.
    guard.async_wait([&stream](error_code ec) {
      if (!ec) cut_stream(stream);
    });
    error_code ec;
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  }

  // Closes the socket under the stream directly, so a TLS peer gets no close_notify.
  template <typename Stream>
  static void cut_stream(Stream& stream) {
    error_code ec;
    beast::get_lowest_layer(stream).close(ec);
  }

  // `keep` holds the stream for the WebSocket cutter; by reference (README: Conventions).
  template <typename Stream, typename Keep>
  awaitable<void> serve_http(Stream& stream, const Keep& keep) {
    // Lives across requests because a read may take in bytes past the current message, which
    // belong to the next request or to the first WebSocket frames.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser handles a single message, so each request needs a new one.
      http::request_parser<http::string_body> parser;
      parser.body_limit(boost::none);
      parser.header_limit(64 * 1024);
      error_code ec;
      co_await http::async_read(stream, buffer, parser,
                                asio::redirect_error(asio::use_awaitable, ec));
      // Also the normal end of a keep-alive connection, when the client closes it between
      // requests.
      if (ec) co_return;
      auto& msg = parser.get();
      Request req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      for (const auto& f : msg) req.headers.emplace_back(f.name_string(), f.value());
      req.body = msg.body();
      bool keep_alive = msg.keep_alive();
      std::optional<WsRoute> route;
      // An upgrade request that matches no route goes on to the HTTP handler like any other
      // request, with req.websocket set.
      if (beast::websocket::is_upgrade(msg)) {
        req.websocket = true;
        route = route_for(req.path());
      }
      record(req);

      if (route) {
        std::optional<Reply> reject;
        // Runs on the server thread, so a gate that blocks holds up every connection.
        if (route->gate) reject = route->gate(req);
        if (reject) {
          co_await write_reply(stream, *reject, false);
          cut_stream(stream);
          co_return;
        }
        std::string key = req.header("Sec-WebSocket-Key").value_or("");
        std::string head =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            websocket_accept(key) + "\r\n\r\n";
        co_await write_all(stream, head);
        // The server may have been stopped while the reply was being written; a session
        // started now would never be cut and its thread never joined.
        if (stopped) {
          cut_stream(stream);
          co_return;
        }
        // The client may send frames straight after its request; those already read are in this
        // buffer and would be lost if the session began with a fresh read. flat_buffer keeps them
        // in one contiguous block.
        std::string leftover(static_cast<const char*>(buffer.data().data()), buffer.size());
        // The reading, writing and finishing closures use the stream only while run() is active,
        // when the calling coroutine owns it. The cutting closure also holds `keep`, because a
        // posted cut or the 2 s timer can call it after that coroutine has ended.
        Transport transport{[&stream](asio::mutable_buffer b) { return read_some_from(stream, b); },
                            [&stream](asio::const_buffer b) { return write_all_to(stream, b); },
                            [&stream, keep] { cut_stream(stream); },
                            [this, &stream] { return finish_stream(stream); }};
        auto session = std::make_shared<WsSessionImpl>(ioc, std::move(req), std::move(transport));
        {
          // The session and its thread are added under one lock. The session stays in the list
          // after it closes, so its record can still be read and its index does not change.
          std::lock_guard l(mutex);
          sessions.push_back(session);
          session_threads.emplace_back([handler = route->handler, session] {
            if (handler) handler(session);
          });
        }
        cv.notify_all();
        co_await session->run(std::move(leftover));
        co_return;
      }

      HttpHandler handler;
      {
        std::lock_guard l(mutex);
        handler = http_handler;
      }
      // The handler runs on the server thread without the lock, so it must return promptly;
      // reply.delay is the way to answer late. If it throws, the connection ends without a reply.
      Reply reply = handler ? handler(req) : Reply::status_only(404);
      if (reply.delay.count() > 0) {
        // A timer instead of a sleep, so other connections are served meanwhile. The delay also
        // comes before a drop.
        asio::steady_timer timer(ioc, reply.delay);
        co_await timer.async_wait(asio::use_awaitable);
      }
      if (reply.drop) {
        cut_stream(stream);
        co_return;
      }
      co_await write_reply(stream, reply, keep_alive);
      if (!keep_alive) {
        cut_stream(stream);
        co_return;
      }
    }
  }

  // Chunks take precedence over the body, which is ignored when there are any. Framing headers set
  // by the handler are kept, so a reply can announce a Content-Length that differs from its body.
  template <typename Stream>
  awaitable<void> write_reply(Stream& stream, const Reply& reply, bool keep_alive) {
    std::string head = head_text(reply.status, reply.headers);
    bool chunked = !reply.chunks.empty();
    if (chunked) {
      if (!has_header(reply.headers, "Transfer-Encoding")) head += "Transfer-Encoding: chunked\r\n";
    } else if (!has_header(reply.headers, "Content-Length")) {
      head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    if (!keep_alive) head += "Connection: close\r\n";
    head += "\r\n";
    if (!chunked) {
      head += reply.body;
      co_await write_all(stream, head);
      co_return;
    }
    // The head goes out in its own write, so the client can see the status before the first pause.
    co_await write_all(stream, head);
    for (std::size_t i = 0; i < reply.chunks.size(); ++i) {
      if (i > 0 && reply.chunk_pause.count() > 0) {
        asio::steady_timer timer(ioc, reply.chunk_pause);
        co_await timer.async_wait(asio::use_awaitable);
      }
      const auto& c = reply.chunks[i];
      // A chunk of size zero would end the body early, so empty ones are skipped; the pause before
      // them still takes place.
      if (c.empty()) continue;
      char size[32];
      // Chunk sizes are written in hex: a chunk of 26 bytes starts with "1a".
      std::snprintf(size, sizeof size, "%zx\r\n", c.size());
      std::string piece = size + c + "\r\n";
      co_await write_all(stream, piece);
    }
    co_await write_all(stream, std::string_view("0\r\n\r\n"));
  }

  std::atomic<bool> stop_called{false};

  void cut_all() {
    // The map is emptied before the closures run, so later untrack() calls find nothing to erase
    // and each connection is cut once.
    auto all = std::move(cutters);
    cutters.clear();
    for (auto& [id, cut] : all) cut();
  }

  void stop_on_thread() {
    // Set before anything is cut: track() and the upgrade path in serve_http() test it to catch
    // connections that get there later.
    stopped = true;
    error_code ec;
    if (tcp_acceptor) tcp_acceptor->close(ec);
    if (unix_acceptor) unix_acceptor->close(ec);
    cut_all();
    std::vector<std::shared_ptr<WsSession>> ss;
    {
      std::lock_guard l(mutex);
      ss = sessions;
    }
    // Closing the sockets is not enough for a session with reading turned off, since it has no
    // read pending to fail; cut_now() also wakes its timers and the threads blocked in read(). The
    // list is copied so that the server's mutex is not held meanwhile.
    for (auto& s : ss) static_cast<WsSessionImpl&>(*s).cut_now();
  }
};

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  const auto& opts = impl_->options;
  // The option checks throw before the thread exists, so a failed constructor leaves nothing to
  // join.
  if (opts.tls) {
    if (opts.unix_path) throw std::invalid_argument("Server: TLS over a Unix socket");
    if (!opts.certificate) throw std::invalid_argument("Server: TLS without a certificate");
    const CertAndKey& ck = *opts.certificate;
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(ck.cert_pem));
    impl_->tls->use_private_key(asio::buffer(ck.key_pem), ssl::context::pem);
    SSL_CTX* ctx = impl_->tls->native_handle();
    SSL_CTX_set_session_ticket_cb(ctx, &Impl::generate_ticket, &Impl::decrypt_ticket, impl_.get());
    // The ticket callback covers resumption by ticket; turning off the cache covers sessions
    // stored on the server.
    if (!opts.tls_resumption) SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  }
  if (opts.unix_path) {
    std::error_code ec;
    // Binding fails if the path exists, for instance as a socket file left by an earlier run.
    std::filesystem::remove(*opts.unix_path, ec);
    impl_->unix_acceptor.emplace(impl_->ioc,
                                 asio::local::stream_protocol::endpoint(opts.unix_path->string()));
    asio::co_spawn(impl_->ioc, impl_->accept_unix(), asio::detached);
  } else {
    // Port 0 lets the system pick a free port, which is read back below. The acceptor already
    // listens here, so clients can connect as soon as the constructor returns.
    impl_->tcp_acceptor.emplace(impl_->ioc,
                                asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    impl_->port = impl_->tcp_acceptor->local_endpoint().port();
    asio::co_spawn(impl_->ioc, impl_->accept_tcp(), asio::detached);
  }
  // Started last: the accept coroutine is already queued, which gives run() work and keeps it from
  // returning at once. The raw pointer stays valid because the destructor joins the thread.
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

Server::~Server() {
  // Must come before the joins, because it closes the sessions and so wakes handlers blocked in
  // read(). A handler that does not return would block the destructor.
  stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard l(impl_->mutex);
    // Moved out so that the joins run without the lock, which a handler may need for a last call
    // to the server.
    threads = std::move(impl_->session_threads);
  }
  for (auto& t : threads) t.join();
  // Pending timers, such as a session's 2 s deadline, would otherwise keep run() going.
  impl_->ioc.stop();
  impl_->thread.join();
  if (impl_->options.unix_path) {
    std::error_code ec;
    std::filesystem::remove(*impl_->options.unix_path, ec);
  }
}

namespace {
// Runs f on the server thread and blocks until it is done, which is why capturing locals by
// reference works. It must not be called from that thread, so not from an HTTP handler or a gate:
// it would wait for itself.
template <typename F>
void run_on_server_thread(asio::io_context& ioc, F f) {
  std::promise<void> done;
  auto finished = done.get_future();
  asio::post(ioc, [&] {
    f();
    done.set_value();
  });
  finished.wait();
}
}  // namespace

void Server::cut_connections() {
  // Cuts the present connections only; new ones are still accepted.
  run_on_server_thread(impl_->ioc, [this] { impl_->cut_all(); });
}

void Server::set_down(bool down) {
  if (impl_->stop_called) return;  // nothing runs the server's thread any more
  run_on_server_thread(impl_->ioc, [this, down] {
    // The flag and the cut belong to one posted task, so no connection can be accepted between
    // them. The acceptor stays open, and going back up only clears the flag.
    impl_->down = down;
    if (down) impl_->cut_all();
  });
}

void Server::stop() {
  // Once stopped, the server thread may have run out of work and ended: a second stop (the
  // destructor's after an explicit one) has nothing left to do and nobody to do it.
  if (impl_->stop_called.exchange(true)) return;
  run_on_server_thread(impl_->ioc, [this] { impl_->stop_on_thread(); });
}

// Stays 0 for a server on a Unix socket, which makes host_port() and the URLs meaningless there.
std::uint16_t Server::port() const {
  return impl_->port;
}
std::string Server::host_port() const {
  return "127.0.0.1:" + std::to_string(port());
}
std::string Server::base_url() const {
  return (impl_->options.tls ? "https://" : "http://") + host_port();
}
std::string Server::ws_base_url() const {
  return (impl_->options.tls ? "wss://" : "ws://") + host_port();
}
const std::optional<std::filesystem::path>& Server::unix_path() const {
  return impl_->options.unix_path;
}

// Takes effect from the next request, also on connections already open, because serve_http()
// copies the handler for each one.
void Server::on_http(HttpHandler handler) {
  std::lock_guard l(impl_->mutex);
  impl_->http_handler = std::move(handler);
}

// Registering a prefix again replaces its handler and gate; sessions already running keep the old
// handler.
void Server::on_websocket(std::string path_prefix, WsHandler handler, WsGate gate) {
  std::lock_guard l(impl_->mutex);
  impl_->ws_routes[std::move(path_prefix)] = Impl::WsRoute{std::move(handler), std::move(gate)};
}

std::vector<Request> Server::requests() const {
  std::lock_guard l(impl_->mutex);
  return impl_->requests;
}

std::size_t Server::request_count() const {
  std::lock_guard l(impl_->mutex);
  return impl_->requests.size();
}

// Counts the requests held since the last clear_requests(), not all those since the start.
bool Server::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock l(impl_->mutex);
  return impl_->cv.wait_for(l, timeout, [&] { return impl_->requests.size() >= count; });
}

void Server::clear_requests() {
  std::lock_guard l(impl_->mutex);
  impl_->requests.clear();
}

std::size_t Server::connection_count() const {
  std::lock_guard l(impl_->mutex);
  return impl_->connections;
}

std::vector<bool> Server::tls_handshakes() const {
  std::lock_guard l(impl_->mutex);
  return impl_->tls_handshakes;
}

std::size_t Server::tls_tickets_presented() const {
  std::lock_guard l(impl_->mutex);
  return impl_->tls_tickets_presented;
}

std::vector<std::shared_ptr<WsSession>> Server::ws_sessions() const {
  std::lock_guard l(impl_->mutex);
  return impl_->sessions;
}

// Sessions are indexed in the order of their upgrades, starting at 0, and closed ones keep their
// place. Returns null if the session does not appear in time.
std::shared_ptr<WsSession> Server::wait_for_ws_session(std::size_t index,
                                                       std::chrono::milliseconds timeout) const {
  std::unique_lock l(impl_->mutex);
  if (!impl_->cv.wait_for(l, timeout, [&] { return impl_->sessions.size() > index; }))
    return nullptr;
  return impl_->sessions[index];
}

}  // namespace zorvane::devcloud
