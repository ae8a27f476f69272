#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/asio.h"
#include "core/bounded_queue.h"
#include "network/tunnel_http.h"
#include "network/tunnel_message.h"

namespace zorvane::network {

inline constexpr std::size_t kProducerQueueCapacity = 64;

// A reply frame on its way to the producer, with the budget it holds until it is written.
struct QueuedFrame {
  std::string text;
  BudgetHold hold;
};

namespace detail {
struct ProducerQueueState {
  explicit ProducerQueueState(std::size_t capacity) : frames(capacity) {}
  BoundedQueue<QueuedFrame> frames;
  std::atomic<std::size_t> senders{0};
};
}  // namespace detail

// Sending end of the bounded queue of frames for the producer connection. Copies count
// as senders: once the last one is gone the receiver learns that nothing more will come.
class ProducerSender {
 public:
  explicit ProducerSender(std::shared_ptr<detail::ProducerQueueState> s);
  ProducerSender(const ProducerSender& o);
  ProducerSender(ProducerSender&& o) noexcept : state_(std::move(o.state_)) {}
  ProducerSender& operator=(const ProducerSender&) = delete;
  ProducerSender& operator=(ProducerSender&&) = delete;
  ~ProducerSender() { reset(); }

  // Waits while the queue is full. False when the receiver is gone.
  awaitable<bool> send(QueuedFrame frame);
  awaitable<bool> send(std::string frame) { return send(QueuedFrame{std::move(frame), {}}); }
  void reset();

 private:
  std::shared_ptr<detail::ProducerQueueState> state_;
};

// Receiving end; dropping it makes every waiting and later send fail.
class ProducerReceiver {
 public:
  explicit ProducerReceiver(std::shared_ptr<detail::ProducerQueueState> s) : state_(std::move(s)) {}
  ProducerReceiver(ProducerReceiver&&) noexcept = default;
  ProducerReceiver& operator=(ProducerReceiver&&) = delete;
  ~ProducerReceiver() {
    if (state_) state_->frames.close();
  }

  // The next frame; nothing once every sender is gone and the queue is drained.
  awaitable<std::optional<QueuedFrame>> receive() { return state_->frames.pop(); }
  // A frame already queued, without waiting.
  std::optional<QueuedFrame> try_receive() { return state_->frames.try_pop(); }

 private:
  std::shared_ptr<detail::ProducerQueueState> state_;
};

std::pair<ProducerSender, ProducerReceiver> make_producer_queue(
    std::size_t capacity = kProducerQueueCapacity);

// Method token of a request after upper-casing, or nothing when it is not a valid token.
std::optional<std::string> normalize_method(std::string_view method);

// Performs one tunnel request against the service it names and hands exactly one reply
// frame to the producer queue (unless that queue has closed). Never throws for a failure
// of the service or of the request's content: those become 400/502 replies.
// `body_hold`: the budget a body decoded with its frame already holds.
awaitable<void> handle_forwarded_request(std::shared_ptr<ForwardClient> client,
                                         TunnelRequest request, ProducerSender sender,
                                         BudgetHold body_hold = {});

}  // namespace zorvane::network
