#include "net/websocket.h"

#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <mutex>

#include "core/async_mutex.h"
#include "core/bounded_queue.h"
#include "core/metrics.h"
#include "core/run_on.h"
#include "net/corked_stream.h"
#include "net/transport.h"

namespace zorvane::net {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using detail::CorkedStream;
using detail::Socket;
using detail::Strand;
using detail::TlsStream;

awaitable<void> ByteWindow::room() {
  for (;;) {
    {
      std::lock_guard l(list_->mutex);
      if (open_locked()) co_return;
    }
    co_await list_->async_wait([this] { return open_locked(); }, asio::use_awaitable);
  }
}

void ByteWindow::add(std::size_t bytes) {
  std::lock_guard l(list_->mutex);
  held_ += bytes;
}

void ByteWindow::take(std::size_t bytes) {
  std::lock_guard l(list_->mutex);
  held_ -= std::min(bytes, held_);
  if (open_locked()) list_->complete_all();
}

void ByteWindow::close() {
  std::lock_guard l(list_->mutex);
  closed_ = true;
  list_->complete_all();
}

void ByteWindow::set_limit(std::size_t limit) {
  std::lock_guard l(list_->mutex);
  limit_ = limit;
  if (open_locked()) list_->complete_all();
}

namespace {

constexpr std::size_t kQueueCapacity = 256;
constexpr std::size_t kKeptReadBuffer = 64 * 1024;

// The parts of a socket that do not depend on the transport type.
class WsCore {
 public:
  explicit WsCore(asio::any_io_executor strand)
      : strand_(std::move(strand)),
        loop_(single_thread_loop(strand_)),
        frames_(kQueueCapacity),
        queued_bytes_(WsConnectOptions{}.max_queued_bytes) {}
  virtual ~WsCore() = default;

  awaitable<std::optional<WsFrame>> next_frame(std::chrono::milliseconds window) {
    return next_frame_until(std::chrono::steady_clock::now() + window);
  }

  awaitable<std::optional<WsFrame>> next_frame_until(
      std::chrono::steady_clock::time_point deadline) {
    auto frame = co_await frames_.pop_until(deadline);
    if (frame) {
      taken(*frame);
      co_return frame;
    }
    if (frames_.closed()) co_return terminal();
    co_return std::nullopt;
  }

  awaitable<WsFrame> next_frame() {
    // A frame already queued is taken without a wait of its own.
    auto frame = frames_.try_pop();
    if (!frame) frame = co_await frames_.pop();
    if (frame) {
      taken(*frame);
      co_return std::move(*frame);
    }
    co_return terminal();
  }

  void limit_queued_bytes(std::size_t limit, bool count_taken) {
    queued_bytes_.set_limit(limit);
    count_taken_ = count_taken;
  }
  void release_taken(std::size_t bytes) { queued_bytes_.take(bytes); }

  enum class SendKind { Text, Binary, Ping };

  awaitable<error_code> send(SendKind kind, std::string data) {
    // One write at a time, in the order the senders arrived.
    auto guard = co_await send_mutex_.lock();
    if (on_loop_thread()) {
      auto op = send_on_strand(kind, std::move(data));
      auto result = co_await std::move(op);
      co_return std::move(result);
    }
    auto op = run_on(strand_, send_on_strand(kind, std::move(data)));
    auto result = co_await std::move(op);
    co_return std::move(result);
  }

  awaitable<error_code> send_texts(std::vector<std::string> texts) {
    auto guard = co_await send_mutex_.lock();
    if (on_loop_thread()) {
      // The body turns off throwing on cancellation for its coroutine, here the caller's.
      const bool throws = co_await asio::this_coro::throw_if_cancelled();
      auto op = send_texts_on_strand(std::move(texts));
      auto result = co_await std::move(op);
      co_await asio::this_coro::throw_if_cancelled(throws);
      co_return std::move(result);
    }
    auto op = run_on(strand_, send_texts_on_strand(std::move(texts)));
    auto result = co_await std::move(op);
    co_return std::move(result);
  }

  std::uint64_t take_pongs() { return pongs_.exchange(0); }
  const asio::any_io_executor& executor() const { return strand_; }

  virtual void close() = 0;

 protected:
  virtual awaitable<error_code> send_on_strand(SendKind kind, std::string data) = 0;
  virtual awaitable<error_code> send_texts_on_strand(std::vector<std::string> texts) = 0;

  // The read loop has ended: after the frames already queued, every read reports this.
  void finish(WsFrame last) {
    {
      std::lock_guard l(terminal_mutex_);
      terminal_ = last;
    }
    frames_.force_push(std::move(last));
    frames_.close();
  }

  WsFrame terminal() {
    std::lock_guard l(terminal_mutex_);
    return terminal_.value_or(WsFrame{WsFrame::Kind::End, {}});
  }

  static asio::io_context* single_thread_loop(const asio::any_io_executor& ex) {
    const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>();
    if (strand == nullptr) return nullptr;
    auto& io = strand->get_inner_executor().context();
    return asio::use_service<asio::detail::scheduler>(io).concurrency_hint() == 1 ? &io : nullptr;
  }

  bool on_loop_thread() const {
    return loop_ != nullptr && loop_->get_executor().running_in_this_thread();
  }

  void taken(const WsFrame& frame) {
    if (count_taken_) return;
    if (frame.kind == WsFrame::Kind::Text || frame.kind == WsFrame::Kind::Binary)
      queued_bytes_.take(frame.data.size());
  }

  asio::any_io_executor strand_;  // a strand: every operation on the stream runs on it
  // The io_context under the strand when it is declared to run on one thread (a concurrency
  // hint of 1, as the agent's loop): a sender on that thread cannot overlap the strand's
  // handlers, so it writes without the hop (a spawned coroutine and two hand-offs per send).
  asio::io_context* loop_;
  BoundedQueue<WsFrame> frames_;
  ByteWindow queued_bytes_;   // of the messages in frames_ (and those taken, see below)
  bool count_taken_ = false;  // set before the read loop starts
  AsyncMutex send_mutex_;
  std::atomic<bool> closed_locally_{false};
  std::atomic<std::uint64_t> pongs_{0};
  bool close_received_ = false;  // strand only

 private:
  std::mutex terminal_mutex_;
  std::optional<WsFrame> terminal_;
};

template <typename Stream>
class WsCoreImpl final : public WsCore, public std::enable_shared_from_this<WsCoreImpl<Stream>> {
 public:
  template <typename... Args>
  WsCoreImpl(asio::any_io_executor strand, std::shared_ptr<asio::ssl::context> tls, Args&&... args)
      : WsCore(std::move(strand)), tls_(std::move(tls)), ws_(std::forward<Args>(args)...) {}

  websocket::stream<CorkedStream<Stream>>& ws() { return ws_; }

  void close() override {
    closed_locally_ = true;
    // Frees a reader that waits for room, so that the loop sees the closed socket.
    frames_.close();
    queued_bytes_.close();
    asio::dispatch(strand_, [self = this->shared_from_this()] {
      error_code ignored;
      beast::get_lowest_layer(self->ws_).close(ignored);
    });
  }

  // Runs on the strand for as long as the connection lives.
  static awaitable<void> read_loop(std::shared_ptr<WsCoreImpl> self) {
    auto& ws = self->ws_;
    WsCoreImpl* raw = self.get();
    ws.control_callback([raw](websocket::frame_type kind, beast::string_view payload) {
      WsFrame::Kind k = kind == websocket::frame_type::ping   ? WsFrame::Kind::Ping
                        : kind == websocket::frame_type::pong ? WsFrame::Kind::Pong
                                                              : WsFrame::Kind::Close;
      if (k == WsFrame::Kind::Close) {
        // At most one: it may take a place beyond the queue's capacity.
        raw->close_received_ = true;
        raw->frames_.force_push(
            WsFrame{k, std::string(payload), static_cast<std::uint16_t>(raw->ws_.reason().code)});
        return;
      }
      if (k == WsFrame::Kind::Pong) ++raw->pongs_;
      // The callback cannot wait for room; a ping flood is answered but not stored
      // beyond the queue's capacity.
      raw->frames_.try_push(WsFrame{k, std::string(payload)});
    });
    beast::flat_buffer buffer;  // kept from one message to the next, unless one made it large
    for (;;) {
      // As while the queue is full, nothing is read meanwhile, pings included.
      if (!self->queued_bytes_.has_room()) co_await self->queued_bytes_.room();
      // A message's first piece lands in the kept buffer, where most messages end; one that
      // goes on is read on into the string it is handed on as, sized by its frame's length,
      // so that a large message is held once and never copied whole.
      buffer.clear();
      if (buffer.capacity() > kKeptReadBuffer) buffer.shrink_to_fit();
      std::string data;
      error_code ec;
      co_await ws.async_read_some(buffer, 0, asio::redirect_error(asio::use_awaitable, ec));
      const auto* first = static_cast<const char*>(buffer.data().data());
      if (!ec && !ws.is_message_done()) {
        data.reserve(buffer.size() + ws.read_size_hint(buffer));
        data.assign(first, buffer.size());
        auto rest = asio::dynamic_buffer(data);
        co_await ws.async_read(rest, asio::redirect_error(asio::use_awaitable, ec));
      } else if (!ec) {
        data.assign(first, buffer.size());
      }
      if (ec) {
        // Once the peer's close frame arrived, a failed teardown (a TLS peer that drops
        // the TCP connection without close_notify) does not make the orderly end an error.
        if (ec == websocket::error::closed || self->closed_locally_ || self->close_received_) {
          self->finish(WsFrame{WsFrame::Kind::End, {}});
        } else {
          self->finish(WsFrame{WsFrame::Kind::Error, ec.message()});
        }
        break;
      }
      metrics::add(metrics::Id::CloudBytesReceived, data.size());
      WsFrame frame{ws.got_text() ? WsFrame::Kind::Text : WsFrame::Kind::Binary, std::move(data)};
      self->queued_bytes_.add(frame.data.size());
      // A full queue holds the reader back instead of dropping frames.
      if (!self->frames_.push_if_room(frame)) co_await self->frames_.push(std::move(frame));
    }
    ws.control_callback();
  }

 protected:
  awaitable<error_code> send_on_strand(SendKind kind, std::string data) override {
    auto self = this->shared_from_this();
    error_code ec;
    if (kind == SendKind::Ping) {
      if (data.size() > websocket::ping_data::static_capacity)
        co_return make_error_code(boost::system::errc::message_size);
      websocket::ping_data payload(data.data(), data.size());
      co_await ws_.async_ping(payload, asio::redirect_error(asio::use_awaitable, ec));
      co_return ec;
    }
    if (kind == SendKind::Text && data.size() <= detail::kOwnFrameMaxPayload) {
      metrics::add(metrics::Id::CloudBytesSent, data.size());
      std::string frame;
      frame.reserve(data.size() + 8);
      detail::append_text_frame(frame, data);
      auto write = write_own_frames(frame);
      co_return co_await std::move(write);
    }
    ws_.binary(kind == SendKind::Binary);
    metrics::add(metrics::Id::CloudBytesSent, data.size());
    co_await ws_.async_write(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }

  // One hop to the strand for the whole list instead of one per frame. The short texts are
  // framed here and leave together in one write; each text stays its own frame.
  awaitable<error_code> send_texts_on_strand(std::vector<std::string> texts) override {
    auto self = this->shared_from_this();
    // Every frame is written whole whatever happens: the caller's cancellation reaches none
    // of the writes.
    co_await asio::this_coro::throw_if_cancelled(false);
    std::string frames;
    error_code ec;
    for (const auto& text : texts) {
      metrics::add(metrics::Id::CloudBytesSent, text.size());
      if (text.size() <= detail::kOwnFrameMaxPayload) {
        detail::append_text_frame(frames, text);
        continue;
      }
      if (!frames.empty()) {
        auto write = write_own_frames(frames);
        if ((ec = co_await std::move(write))) co_return ec;
        frames.clear();
      }
      ws_.binary(false);
      co_await ws_.async_write(
          asio::buffer(text),
          asio::bind_cancellation_slot(asio::cancellation_slot(),
                                       asio::redirect_error(asio::use_awaitable, ec)));
      if (ec) co_return ec;
    }
    if (!frames.empty()) {
      auto write = write_own_frames(frames);
      ec = co_await std::move(write);
    }
    co_return ec;
  }

 private:
  // Frames encoded here, written between the stream's own writes. As the stream would, it
  // refuses once the connection has closed or failed.
  awaitable<error_code> write_own_frames(const std::string& frames) {
    if (!ws_.is_open()) co_return asio::error::operation_aborted;
    auto write = ws_.next_layer().write_raw(frames);
    co_return co_await std::move(write);
  }

  std::shared_ptr<asio::ssl::context> tls_;  // outlives the stream that uses it
  websocket::stream<CorkedStream<Stream>> ws_;
};

// What callers hold: dropping it drops the connection, which ends the read loop.
class WsHandle final : public WebSocket {
 public:
  explicit WsHandle(std::shared_ptr<WsCore> core) : core_(std::move(core)) {}
  ~WsHandle() override { core_->close(); }

  awaitable<std::optional<WsFrame>> next_frame(std::chrono::milliseconds window) override {
    return core_->next_frame(window);
  }
  awaitable<std::optional<WsFrame>> next_frame_until(
      std::chrono::steady_clock::time_point deadline) override {
    return core_->next_frame_until(deadline);
  }
  awaitable<WsFrame> next_frame() override { return core_->next_frame(); }
  awaitable<error_code> send_text(std::string text) override {
    return core_->send(WsCore::SendKind::Text, std::move(text));
  }
  awaitable<error_code> send_texts(std::vector<std::string> texts) override {
    return core_->send_texts(std::move(texts));
  }
  awaitable<error_code> send_binary(std::string bytes) override {
    return core_->send(WsCore::SendKind::Binary, std::move(bytes));
  }
  awaitable<error_code> send_ping(std::string payload) override {
    return core_->send(WsCore::SendKind::Ping, std::move(payload));
  }
  std::uint64_t take_pongs() override { return core_->take_pongs(); }
  void close() override { core_->close(); }
  void release_taken(std::size_t bytes) override { core_->release_taken(bytes); }

 private:
  std::shared_ptr<WsCore> core_;
};

using ConnectResult = boost::system::result<std::shared_ptr<WebSocket>, std::string>;

template <typename Stream>
awaitable<std::optional<std::string>> handshake(websocket::stream<Stream>& ws,
                                                const detail::Target& target,
                                                const WsConnectOptions& options) {
  ws.read_message_max(options.max_message_size);
  // No headers of our own: only what the protocol needs.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  websocket::response_type response;
  error_code ec;
  co_await ws.async_handshake(response, target.host_header, target.target,
                              asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_return std::nullopt;
  if (response.result_int() != 0 && response.result_int() != 101) {
    co_return "HTTP error: " + std::to_string(response.result_int()) + " " +
        std::string(response.reason().empty() ? beast::http::obsolete_reason(response.result())
                                              : response.reason());
  }
  co_return ec.message();
}

// TLS (when asked) and the opening handshake on a connected socket, under the set-up
// limit, then the read loop.
template <typename Stream>
awaitable<ConnectResult> finish_setup(const std::shared_ptr<WsCoreImpl<Stream>>& core,
                                      const detail::Target& target, const WsConnectOptions& options,
                                      const std::shared_ptr<detail::Abort>& abort) {
  // Closing the socket from the watchdog ends whichever handshake is waiting.
  abort->set([weak = std::weak_ptr(core)] {
    if (auto c = weak.lock()) {
      error_code ignored;
      beast::get_lowest_layer(c->ws()).close(ignored);
    }
  });
  std::optional<std::string> failure;
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    failure = co_await detail::tls_handshake(core->ws().next_layer().next_layer(), target.host);
  }
  if (!failure) failure = co_await handshake(core->ws(), target, options);
  abort->set(nullptr);
  if (abort->fired) co_return std::string("Timeout");
  if (failure) co_return *failure;
  core->limit_queued_bytes(options.max_queued_bytes, options.count_taken_messages);
  asio::co_spawn(core->executor(), WsCoreImpl<Stream>::read_loop(core), asio::detached);
  co_return std::shared_ptr<WebSocket>(std::make_shared<WsHandle>(core));
}

// `strand`: where the set-up runs; `core_ex`: the strand of the connection once it is set
// up (the same strand, or one that `strand` runs on).
awaitable<ConnectResult> connect_on_strand(Strand strand, asio::any_io_executor core_ex,
                                           std::string url, WsConnectOptions options) {
  auto target = detail::parse_target(url, "ws", "wss");
  if (!target) co_return target.error();
  auto abort = std::make_shared<detail::Abort>();
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (options.setup_timeout) deadline = std::chrono::steady_clock::now() + *options.setup_timeout;
  auto watchdog = detail::start_watchdog(strand, deadline, abort);
  auto connected = co_await detail::connect_tcp(strand, *target, abort);
  if (!connected) co_return detail::describe(connected.error(), *abort);
  auto socket = detail::rebind(std::move(*connected), core_ex);
  if (!socket) co_return socket.error().message();
  if (!target->tls) {
    auto core = std::make_shared<WsCoreImpl<Socket>>(core_ex, nullptr, std::move(*socket));
    auto result = co_await finish_setup(core, *target, options, abort);
    co_return std::move(result);
  }
  auto ctx = detail::make_client_tls_context();
  auto core = std::make_shared<WsCoreImpl<TlsStream>>(core_ex, ctx, std::move(*socket), *ctx);
  auto result = co_await finish_setup(core, *target, options, abort);
  co_return std::move(result);
}

}  // namespace

awaitable<ConnectResult> ws_connect(std::string url, WsConnectOptions options) {
  auto caller = co_await asio::this_coro::executor;
  auto own = detail::io_context_strand(caller);
  // On an io_context, the set-up runs on a strand over the connection's own.
  Strand strand = own ? Strand(*own) : asio::make_strand(caller);
  asio::any_io_executor core_ex = own ? *own : asio::any_io_executor(strand);
  auto op = run_on(strand, connect_on_strand(strand, std::move(core_ex), std::move(url), options));
  auto result = co_await std::move(op);
  co_return std::move(result);
}

}  // namespace zorvane::net
