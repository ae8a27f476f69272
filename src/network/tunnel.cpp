#include "network/tunnel.h"

#include <fmt/format.h>

#include <mutex>
#include <vector>

#include "cloud/agent_api.h"
#include "core/agent_status.h"
#include "core/cancel_wait.h"
#include "core/config.h"
#include "core/interval.h"
#include "core/keep_alive.h"
#include "core/log_targets.h"
#include "core/logging.h"
#include "core/settings.h"
#include "core/task_group.h"
#include "core/utf8.h"
#include "net/transport.h"

namespace zorvane::network {

using Clock = std::chrono::steady_clock;
using net::WsFrame;

std::chrono::milliseconds Backoff::take() {
  auto now = current_;
  current_ = std::min(current_ * 2, max_);
  return now;
}

std::string short_duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

std::string tunnel_consumer_url(const std::string& base, const std::string& agent_id,
                                const std::string& token) {
  return fmt::format("{}/vistrel-requests-{}/agent-{}?token={}&subscriptionType=Failover", base,
                     agent_id, agent_id, token);
}

std::string tunnel_producer_url(const std::string& base, const std::string& token) {
  return fmt::format("{}/{}?token={}", base, kTunnelProducerTopic, token);
}

std::string large_frame_size(std::size_t bytes) {
  return fmt::format("{} bytes, {:.1f}MB", bytes, static_cast<double>(bytes) / 1048576.0);
}

namespace {

// One event of a connection's inbox; which kinds occur depends on the connection.
struct Event {
  enum class Kind { Tick, ProducerLost, Frame, Queued };
  Kind kind = Kind::Tick;
  WsFrame frame;                      // Frame
  std::optional<QueuedFrame> queued;  // Queued: nothing once every sender is gone
};

// Most events taken in one go: a consumer frame's acknowledgement leaves with the others
// of its batch, a reply with the others written at the same time.
constexpr std::size_t kBatch = 64;

// What a connection's loop waits on. Its feeders wait while it is full, so a slow loop
// holds the socket's reader back instead of growing.
constexpr std::size_t kInboxCapacity = 2 * kBatch;
// Message bytes the socket's feeder hands on ahead of the loop: requests can be tens of
// megabytes each, and what waits here is outside the forwards' memory budget.
constexpr std::size_t kInboxFrameBytes = 1024 * 1024;
// A consumer frame up to this size carries a body of at most 36 KiB.
constexpr std::size_t kSmallFrame = 64 * 1024;

struct Inbox : BoundedQueue<Event> {
  Inbox() : BoundedQueue<Event>(kInboxCapacity), frame_bytes(kInboxFrameBytes) {}
  net::ByteWindow frame_bytes;  // of the Text and Binary frames queued or being handled
  std::size_t taken_bytes = 0;  // of those being handled; the loop's own
  // A socket whose read-ahead counts the frames until they are handled (the consumer's: a
  // request frame is read, or unwrapped, but never both at once).
  std::shared_ptr<net::WebSocket> counted_by;
};

std::size_t message_bytes(const WsFrame& frame) {
  const bool message = frame.kind == WsFrame::Kind::Text || frame.kind == WsFrame::Kind::Binary;
  return message ? frame.data.size() : 0;
}

bool ends_stream(const WsFrame& frame) {
  return frame.kind == WsFrame::Kind::End || frame.kind == WsFrame::Kind::Error;
}

// Hands the socket's frames to the inbox, up to the end of the stream.
awaitable<void> feed_frames(std::shared_ptr<net::WebSocket> socket, std::shared_ptr<Inbox> inbox) {
  for (;;) {
    if (!inbox->frame_bytes.has_room()) {
      auto room = inbox->frame_bytes.room();
      co_await std::move(room);
    }
    auto read = socket->next_frame();
    WsFrame frame = co_await std::move(read);
    const bool last = ends_stream(frame);
    inbox->frame_bytes.add(message_bytes(frame));
    Event event{Event::Kind::Frame, std::move(frame), {}};
    if (!inbox->push_if_room(event)) {
      auto push = inbox->push(std::move(event));
      if (!co_await std::move(push)) co_return;
    }
    if (last) co_return;
  }
}

// A ping tick every `interval`, the first one `interval` after the start or up to a grid
// step later (core/interval.h). No miss limit: only a failed send ends a connection, however
// many pings go unanswered.
awaitable<void> feed_ticks(std::chrono::milliseconds interval, std::shared_ptr<Inbox> inbox) {
  const KeepAlive keep_alive{interval, std::nullopt};
  asio::steady_timer timer(co_await asio::this_coro::executor, keep_alive.next_ping(Clock::now()));
  for (;;) {
    co_await timer.async_wait(asio::use_awaitable);
    // Never waits: a tick that finds the inbox full still gets in, and one is enough.
    if (!inbox->force_push(Event{Event::Kind::Tick, {}, {}})) co_return;
    // Fixed rate: a late tick does not move the ones after it.
    timer.expires_at(keep_alive.next_ping(timer.expiry()));
  }
}

awaitable<void> feed_lost(WatchReceiver<bool> lost, std::shared_ptr<Inbox> inbox) {
  // A writer that is gone without a word (cancelled) counts as lost too.
  auto change = lost.changed();
  co_await std::move(change);
  inbox->force_push(Event{Event::Kind::ProducerLost, {}, {}});
}

// The replies the forwards queued, then the end once every sender is gone.
awaitable<void> feed_queued(ProducerReceiver frames, std::shared_ptr<Inbox> inbox) {
  for (;;) {
    std::optional<QueuedFrame> frame = frames.try_receive();
    if (!frame) {
      auto take = frames.receive();
      frame = co_await std::move(take);
    }
    const bool last = !frame;
    Event event{Event::Kind::Queued, {}, std::move(frame)};
    if (!inbox->push_if_room(event)) {
      auto push = inbox->push(std::move(event));
      if (!co_await std::move(push)) co_return;
    }
    if (last) co_return;
  }
}

// Takes the next events: waits for one, then adds those already there, up to the batch.
// Nothing once the inbox is closed.
awaitable<bool> take_events(Inbox& inbox, std::vector<Event>& events) {
  // The frames of the last take are handled by now: their bytes leave the window, and the
  // feeder reads no further ahead than one take.
  if (inbox.taken_bytes > 0) {
    if (inbox.counted_by) inbox.counted_by->release_taken(inbox.taken_bytes);
    inbox.frame_bytes.take(std::exchange(inbox.taken_bytes, 0));
  }
  events.clear();
  auto first = inbox.try_pop();
  if (!first) {
    auto pop = inbox.pop();
    first = co_await std::move(pop);
  }
  if (!first) co_return false;
  events.push_back(std::move(*first));
  while (events.size() < kBatch) {
    auto more = inbox.try_pop();
    if (!more) break;
    events.push_back(std::move(*more));
  }
  for (const auto& e : events) inbox.taken_bytes += message_bytes(e.frame);
  co_return true;
}

// Runs a connection's loop beside the feeders of its inbox; whichever way the loop ends
// (cancellation included), the socket and the inbox are closed and every feeder has ended
// before this returns or rethrows.
awaitable<void> run_with_feeders(awaitable<void> loop, net::WebSocket& socket, Inbox& inbox,
                                 TaskGroup& feeders) {
  std::exception_ptr failure;
  try {
    co_await std::move(loop);
  } catch (...) {
    failure = std::current_exception();
  }
  socket.close();
  inbox.close();
  inbox.frame_bytes.close();
  feeders.cancel_all();
  co_await asio::this_coro::reset_cancellation_state();
  auto drain = feeders.wait();
  co_await std::move(drain);
  if (failure) std::rethrow_exception(failure);
}

// The tunnel's open connections, so that its teardown can close them.
class OpenSockets {
 public:
  void add(const std::shared_ptr<net::WebSocket>& socket) {
    std::lock_guard l(mutex_);
    if (closed_) socket->close();
    std::erase_if(sockets_, [](const auto& w) { return w.expired(); });
    sockets_.push_back(socket);
  }
  void close_all() {
    std::lock_guard l(mutex_);
    closed_ = true;
    for (auto& w : sockets_)
      if (auto s = w.lock()) s->close();
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<net::WebSocket>> sockets_;
  bool closed_ = false;
};

// The socket writes a list of texts whole whatever the caller's cancellation (no coroutine
// of its own per send, as a ping needs below).
awaitable<error_code> send_texts(net::WebSocket& socket, std::vector<std::string> texts) {
  auto op = socket.send_texts(std::move(texts));
  error_code ec = co_await std::move(op);
  co_return ec;
}

// Operations that hop to a socket's strand are never cancelled: Asio 1.26 may emit a
// cancellation into a co_spawn on another strand after it has completed (a dangling signal).
// The tunnel's teardown closes the sockets instead, which ends them.

awaitable<error_code> send_ping(net::WebSocket& socket) {
  auto op = run_to_end(socket.send_ping());
  error_code ec = co_await std::move(op);
  co_return ec;
}

using ConnectResult = boost::system::result<std::shared_ptr<net::WebSocket>, std::string>;

awaitable<ConnectResult> open_socket(std::string url, OpenSockets& sockets,
                                     bool count_taken = false) {
  net::WsConnectOptions options;
  options.max_message_size = kTunnelMaxMessage;
  options.count_taken_messages = count_taken;
  auto op = run_to_end(net::ws_connect(std::move(url), options));
  auto result = co_await std::move(op);
  if (result) sockets.add(*result);
  co_return result;
}

std::string receipt_excerpt(const std::string& text) {
  constexpr std::size_t kShown = 120;
  if (text.size() <= kShown) return text;
  // End on a whole character: drop a sequence that the cut would split.
  std::size_t end = 0;
  while (end < kShown) {
    auto seq = utf8_sequence_at(text, end);
    std::size_t step = seq.length != 0 ? seq.length : 1;
    if (end + step > kShown) break;
    end += step;
  }
  return text.substr(0, end);
}

std::string describe_close(const WsFrame& frame) {
  if (frame.close_code == 0) return "none";
  return fmt::format("code {}, reason \"{}\"", frame.close_code, frame.data);
}

struct TunnelContext {
  ConnectionModeReader mode;
  TunnelOptions options;
  std::string agent_id;
  // Caps and budget of every forward, across connection cycles.
  std::shared_ptr<ForwardGate> gate;
  // Every task of the tunnel: the loop, the writers and the forwarding tasks.
  std::shared_ptr<TaskGroup> tasks;
  std::shared_ptr<OpenSockets> sockets;
  asio::any_io_executor ex;
  // The cloud client and the queue's addresses.
  AgentContextPtr agent;
};

// The requests of one batch, each forwarded by a coroutine of its own, concurrently, on a
// strand of the event loop's own executor (cheaper to hand around than the task's). They
// are not cancelled one by one: the tunnel's teardown closes their connections and the
// producer queue instead, and this task waits for every one of them to end.
awaitable<void> forward_together(std::shared_ptr<ForwardClient> client,
                                 std::vector<TunnelRequest> requests,
                                 std::vector<BudgetHold> body_holds, ProducerSender sender) {
  auto caller = co_await asio::this_coro::executor;
  auto strand = net::detail::io_context_strand(caller).value_or(caller);
  // The last forward to end wakes this task, once for the whole batch.
  struct Ends {
    explicit Ends(std::size_t n) : left(n), all(1) {}
    std::mutex mutex;
    std::size_t left;            // guarded by mutex
    std::exception_ptr failure;  // the first one; guarded by mutex
    BoundedQueue<bool> all;
  };
  auto ends = std::make_shared<Ends>(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    asio::co_spawn(
        strand,
        handle_forwarded_request(client, std::move(requests[i]), sender, std::move(body_holds[i])),
        [ends](std::exception_ptr e) {
          std::lock_guard l(ends->mutex);
          if (e && !ends->failure) ends->failure = e;
          if (--ends->left == 0) ends->all.try_push(true);
        });
  }
  sender.reset();  // each forward holds its own
  bool cancelled = false;
  for (bool ended = false; !ended;) {
    bool aborted = false;
    try {
      auto next = ends->all.pop();
      co_await std::move(next);
      ended = true;
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted) throw;
      aborted = true;
    }
    if (aborted) {
      // Cancelled: the wait goes on, no longer cancellable.
      cancelled = true;
      co_await asio::this_coro::reset_cancellation_state();
    }
  }
  std::exception_ptr failure;
  {
    std::lock_guard l(ends->mutex);
    failure = ends->failure;
  }
  if (failure) std::rethrow_exception(failure);
  if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
}

// Ends the connection cycle (true) for a consumer frame that is not a message.
bool consumer_ended(const WsFrame& frame) {
  switch (frame.kind) {
    case WsFrame::Kind::Close:
      log::info(kTunnelTarget, "Vistrel tunnel: consumer closed");
      return true;
    case WsFrame::Kind::End:
      log::info(kTunnelTarget, "Vistrel tunnel: consumer stream ended");
      return true;
    case WsFrame::Kind::Error:
      log::error(kTunnelTarget, "Vistrel tunnel: consumer error: {}", frame.data);
      return true;
    case WsFrame::Kind::Text:
    case WsFrame::Kind::Ping:  // answered by the socket itself
    case WsFrame::Kind::Pong:
    case WsFrame::Kind::Binary:
      return false;
  }
  return false;
}

// Handles consumer frames read together: every readable message is acknowledged (the
// acknowledgements in order, in one send), then each request gets its forwarding task.
// False ends the connection cycle.
awaitable<bool> handle_consumer_frames(const TunnelContext& t, net::WebSocket& consumer,
                                       const std::shared_ptr<ForwardClient>& client,
                                       const ProducerSender& sender, std::vector<WsFrame>& frames) {
  std::vector<std::string> acks;
  std::vector<TunnelRequest> requests;
  std::vector<BudgetHold> body_holds;
  bool ended = false;
  for (auto& frame : frames) {
    if (frame.kind != WsFrame::Kind::Text) {
      // What came before the end is still acknowledged and forwarded.
      if (consumer_ended(frame)) {
        ended = true;
        break;
      }
      continue;
    }
    // Its size only: the frame carries remote users' credentials and bodies.
    log::debug(kTunnelTarget, "Vistrel tunnel: raw frame: {} bytes", frame.data.size());
    // A body is decoded only into room that the budget holds for it, never beside it;
    // without room it is only measured, and its request is answered 503. A small frame's
    // body is charged by its forward alone (no shared counter touched for every request).
    BudgetHold body_hold(t.gate);
    const bool room =
        frame.data.size() <= kSmallFrame || body_hold.hold(body_bound(frame.data.size()));
    auto unwrapped = unwrap_consuming(std::move(frame.data), room);
    if (!unwrapped) {
      log::warn(kTunnelTarget, "Vistrel tunnel: failed to unwrap message: {}", unwrapped.error());
      continue;
    }
    acks.push_back(tunnel_ack_frame(unwrapped->message_id));
    if (auto* request = std::get_if<TunnelRequest>(&unwrapped->message)) {
      if (request->body_bytes) {
        body_hold.shrink_to(request->body_bytes->size());
        body_holds.push_back(std::move(body_hold));
      } else {
        body_holds.emplace_back();
      }
      requests.push_back(std::move(*request));
    }
  }
  frames.clear();
  if (!acks.empty()) {
    auto send = send_texts(consumer, std::move(acks));
    if (co_await std::move(send)) {
      log::error(kTunnelTarget, "Vistrel tunnel: failed to ack, reconnecting");
      co_return false;
    }
  }
  if (!requests.empty()) {
    t.tasks->start(t.ex, "vistrel_forward",
                   forward_together(client, std::move(requests), std::move(body_holds), sender));
  }
  co_return !ended;
}

// The loop of one connection cycle: takes the inbox's events in order, the consumer's
// frames of one take handled together.
awaitable<void> consumer_loop(const TunnelContext& t, net::WebSocket& consumer,
                              std::shared_ptr<ForwardClient> client, ProducerSender sender,
                              Inbox& inbox) {
  std::vector<Event> events;
  std::vector<WsFrame> frames;
  for (;;) {
    auto take = take_events(inbox, events);
    if (!co_await std::move(take)) co_return;
    for (auto& event : events) {
      if (event.kind == Event::Kind::Frame) {
        frames.push_back(std::move(event.frame));
        continue;
      }
      // The frames that came first are handled first.
      if (!frames.empty()) {
        auto handle = handle_consumer_frames(t, consumer, client, sender, frames);
        if (!co_await std::move(handle)) co_return;
      }
      if (event.kind == Event::Kind::ProducerLost) {
        log::error(kTunnelTarget, "Vistrel tunnel: producer connection lost, reconnecting");
        co_return;
      }
      if (event.kind == Event::Kind::Tick) {
        auto ping = send_ping(consumer);
        if (co_await std::move(ping)) {
          log::error(kTunnelTarget, "Vistrel tunnel: consumer ping send failed");
          co_return;
        }
      }
    }
    if (!frames.empty()) {
      auto handle = handle_consumer_frames(t, consumer, client, sender, frames);
      if (!co_await std::move(handle)) co_return;
    }
  }
}

// The writer of a cycle, and with its end the end of the cycle's forwards: they live as
// long as there is a producer to carry their replies, however the consumer side ended.
awaitable<void> writer_of_cycle(std::shared_ptr<ForwardClient> client,
                                std::shared_ptr<net::WebSocket> producer, ProducerReceiver frames,
                                WatchSender<bool> lost, std::chrono::milliseconds ping_interval) {
  struct ClientScope {
    std::shared_ptr<ForwardClient> client;
    ~ClientScope() { client->shutdown(); }
  } scope{std::move(client)};
  auto writer =
      tunnel_writer_task(std::move(producer), std::move(frames), std::move(lost), ping_interval);
  co_await std::move(writer);
}

// One connection cycle from "connected" to the disconnect.
awaitable<void> run_connection(const TunnelContext& t, std::shared_ptr<net::WebSocket> consumer,
                               std::shared_ptr<net::WebSocket> producer) {
  auto client = std::make_shared<ForwardClient>(t.gate);
  auto [sender, receiver] = make_producer_queue();
  auto [lost_sender, lost] = make_watch(false);
  t.tasks->start(t.ex, "vistrel_writer",
                 writer_of_cycle(client, std::move(producer), std::move(receiver),
                                 std::move(lost_sender), t.options.ping_interval));
  auto inbox = std::make_shared<Inbox>();
  inbox->counted_by = consumer;
  TaskGroup feeders;
  feeders.start(t.ex, "vistrel_consumer_frames", feed_frames(consumer, inbox));
  feeders.start(t.ex, "vistrel_consumer_ticks", feed_ticks(t.options.ping_interval, inbox));
  feeders.start(t.ex, "vistrel_producer_lost", feed_lost(std::move(lost), inbox));
  auto loop = consumer_loop(t, *consumer, std::move(client), std::move(sender), *inbox);
  auto run = run_with_feeders(std::move(loop), *consumer, *inbox, feeders);
  co_await std::move(run);
}

awaitable<void> tunnel_loop(TunnelContext t) {
  Backoff backoff(t.options.backoff_first, t.options.backoff_max);
  const std::string consumer_topic = "vistrel-requests-" + t.agent_id;
  for (;;) {
    if (t.mode.get().mode == ConnectionMode::Autonomous) {
      log::debug(kTunnelTarget, "Vistrel tunnel: autonomous mode, waiting...");
      const auto wait = t.options.autonomous_wait;
      co_await sleep_until(on_grid(Clock::now() + wait, wait));
      continue;
    }
    auto authorize = run_to_end(t.agent->cloud->authorize());
    auto auth = co_await std::move(authorize);
    if (!auth) {
      log::error(kTunnelTarget, "Vistrel tunnel: auth failed, retrying...");
      co_await sleep_for(backoff.take());
      continue;
    }
    auto consumer_url = tunnel_consumer_url(t.agent->settings.queue_consumer_base_url, t.agent_id,
                                            auth->vistrel_tunnel.consumer_token);
    auto producer_url = tunnel_producer_url(t.agent->settings.queue_producer_base_url,
                                            auth->vistrel_tunnel.producer_token);
    log::info(kTunnelTarget, "Vistrel tunnel connecting consumer={} producer={}", consumer_topic,
              kTunnelProducerTopic);

    auto open_consumer = open_socket(std::move(consumer_url), *t.sockets, true);
    auto consumer = co_await std::move(open_consumer);
    if (!consumer) {
      log::error(kTunnelTarget, "Vistrel tunnel: consumer connect failed: {}", consumer.error());
      co_await sleep_for(backoff.take());
      continue;
    }
    auto open_producer = open_socket(std::move(producer_url), *t.sockets);
    auto producer = co_await std::move(open_producer);
    if (!producer) {
      log::error(kTunnelTarget, "Vistrel tunnel: producer connect failed: {}", producer.error());
      (*consumer)->close();
      co_await sleep_for(backoff.take());
      continue;
    }
    backoff.reset();
    log::info(kTunnelTarget, "Vistrel tunnel connected");
    agent_status::note_tunnel(true);
    auto cycle = run_connection(t, *consumer, std::move(*producer));
    co_await std::move(cycle);
    agent_status::note_tunnel(false);
    (*consumer)->close();
    log::info(kTunnelTarget, "Vistrel tunnel disconnected, reconnecting in {}...",
              short_duration(backoff.current()));
    co_await sleep_for(backoff.take());
  }
}

// The writer's frames taken from the queue and not yet written: they are written together,
// in order, as one send.
struct WriterBatch {
  net::WebSocket& producer;
  std::vector<std::string> frames;
  std::vector<BudgetHold> holds;  // given back once the frames are written
  std::size_t bytes = 0;

  // False when the write failed (logged): the writer ends.
  awaitable<bool> flush() {
    if (frames.empty()) co_return true;
    bytes = 0;
    auto write = send_texts(producer, std::exchange(frames, {}));
    auto ec = co_await std::move(write);
    holds.clear();
    if (ec) {
      log::error(kTunnelTarget, "Vistrel tunnel: producer sink write failed: {}", ec.message());
      co_return false;
    }
    co_return true;
  }

  // Takes the next frame of the queue (nothing: every sender is gone). False: the writer
  // ends.
  awaitable<bool> add(std::optional<QueuedFrame> queued) {
    std::optional<std::string> frame;
    if (queued) {
      frame = std::move(queued->text);
      holds.push_back(std::move(queued->hold));
    }
    if (!frame || frame->size() > kLargeFrameNotice) {
      // The end, or a large frame's notice, comes after what precedes it is written.
      auto write = flush();
      if (!co_await std::move(write)) co_return false;
    }
    if (!frame) {
      log::debug(kTunnelTarget, "Vistrel tunnel: all writer senders dropped");
      co_return false;
    }
    if (frame->size() > kLargeFrameNotice) {
      log::info(kTunnelTarget, "Vistrel tunnel: writing large message to producer sink ({})",
                large_frame_size(frame->size()));
    }
    bytes += frame->size();
    frames.push_back(std::move(*frame));
    if (frames.size() < kBatch && bytes <= kLargeFrameNotice) co_return true;
    auto write = flush();
    co_return co_await std::move(write);
  }
};

// The writer's loop: the replies taken together are written together, and before
// whatever came after them. Ends when the producer connection or the queue ends.
awaitable<void> writer_loop(net::WebSocket& producer, Inbox& inbox) {
  WriterBatch batch{producer, {}, {}, 0};
  // The socket answers a ping before it reads on: a read that fails right after a ping
  // is the pong's write failing.
  bool after_ping = false;
  std::vector<Event> events;
  for (;;) {
    auto take = take_events(inbox, events);
    if (!co_await std::move(take)) co_return;
    for (auto& event : events) {
      if (event.kind == Event::Kind::Queued) {
        auto add = batch.add(std::move(event.queued));
        if (!co_await std::move(add)) co_return;
        continue;
      }
      // Whatever comes next, the frames taken so far are written first.
      auto write = batch.flush();
      if (!co_await std::move(write)) co_return;
      if (event.kind == Event::Kind::Tick) {
        auto ping = send_ping(producer);
        if (co_await std::move(ping)) {
          log::error(kTunnelTarget, "Vistrel tunnel: producer ping send failed");
          co_return;
        }
        continue;
      }
      const WsFrame& f = event.frame;
      const bool pong_pending = std::exchange(after_ping, f.kind == WsFrame::Kind::Ping);
      switch (f.kind) {
        case WsFrame::Kind::Text:
          // One receipt per reply: its excerpt is cut only when it is written.
          if (log::enabled(log::Level::Debug, kTunnelTarget)) {
            log::debug(kTunnelTarget, "Vistrel tunnel: producer ack receipt: {}",
                       receipt_excerpt(f.data));
          }
          break;
        case WsFrame::Kind::Close:
          log::warn(kTunnelTarget, "Vistrel tunnel: producer received Close frame: {}",
                    describe_close(f));
          co_return;
        case WsFrame::Kind::End:
          log::debug(kTunnelTarget, "Vistrel tunnel: producer stream ended");
          co_return;
        case WsFrame::Kind::Error:
          if (pong_pending) {
            log::error(kTunnelTarget, "Vistrel tunnel: Pong send failed");
          } else {
            log::error(kTunnelTarget, "Vistrel tunnel: producer read error: {}", f.data);
          }
          co_return;
        case WsFrame::Kind::Ping:  // answered by the socket itself
        case WsFrame::Kind::Pong:
        case WsFrame::Kind::Binary:
          break;
      }
    }
    auto write = batch.flush();
    if (!co_await std::move(write)) co_return;
  }
}

bool is_cancellation(const boost::system::system_error& e) {
  return e.code() == asio::error::operation_aborted;
}

}  // namespace

awaitable<void> tunnel_writer_task(std::shared_ptr<net::WebSocket> producer,
                                   ProducerReceiver frames, WatchSender<bool> lost,
                                   std::chrono::milliseconds ping_interval) {
  auto ex = co_await asio::this_coro::executor;
  auto inbox = std::make_shared<Inbox>();
  TaskGroup feeders;
  feeders.start(ex, "vistrel_producer_frames", feed_frames(producer, inbox));
  feeders.start(ex, "vistrel_producer_ticks", feed_ticks(ping_interval, inbox));
  feeders.start(ex, "vistrel_replies", feed_queued(std::move(frames), inbox));
  auto loop = writer_loop(*producer, *inbox);
  auto run = run_with_feeders(std::move(loop), *producer, *inbox, feeders);
  co_await std::move(run);
  log::debug(kTunnelTarget, "Vistrel tunnel: writer task exiting");
  lost.send(true);
  producer->close();
}

awaitable<void> vistrel_tunnel_task(AgentContextPtr context, ConnectionModeReader mode,
                                    TunnelOptions options) {
  std::string agent_id = context->config->read().get_agent_id();
  if (agent_id.empty()) {
    log::error(kTunnelTarget, "Vistrel tunnel: no agent_id configured, not starting");
    co_return;
  }
  log::info(kTunnelTarget, "Vistrel tunnel starting for agent_id={}", agent_id);
  auto ex = co_await asio::this_coro::executor;
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) ex = s->get_inner_executor();
  TunnelContext t{std::move(mode),
                  options,
                  std::move(agent_id),
                  std::make_shared<ForwardGate>(options.limits),
                  std::make_shared<TaskGroup>(),
                  std::make_shared<OpenSockets>(),
                  ex,
                  std::move(context)};
  auto tasks = t.tasks;
  auto sockets = t.sockets;
  // The loop runs as a task of the group, on a strand of its own, beside the tasks it
  // starts; this task only keeps the group and ends it when it is itself cancelled.
  tasks->start(ex, "vistrel_tunnel_loop", tunnel_loop(std::move(t)));
  bool cancelled = false;
  try {
    auto wait = tasks->wait();
    co_await std::move(wait);
  } catch (const boost::system::system_error& e) {
    if (!is_cancellation(e)) throw;
    cancelled = true;
  }
  // Cancelling ends the waits; closing the connections ends the sends and exchanges,
  // which are not cancellable.
  tasks->cancel_all();
  sockets->close_all();
  co_await asio::this_coro::reset_cancellation_state();
  auto drain = tasks->wait();
  co_await std::move(drain);
  if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace zorvane::network
