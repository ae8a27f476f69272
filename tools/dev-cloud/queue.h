#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dev-cloud/server.h"

namespace zorvane::devcloud {

// The subset of the queue's WebSocket API the agent speaks, on 127.0.0.1 over TLS:
//   consumer /ws/v2/consumer/persistent/{tenant}/{namespace}/{topic}/{subscription}
//   producer /ws/v2/producer/persistent/{tenant}/{namespace}/{topic}
// The `token` query parameter must match the topic's token (401 at the handshake
// otherwise). Messages published with publish() go to the topic's newest open consumer
// as {"messageId","payload"(base64),"properties","publishTime","redeliveryCount"}; like
// the real endpoint, a consumer gets at most `receiverQueueSize` unacknowledged messages
// and the rest wait until acknowledgements free slots. Every frame with a string
// `messageId` from a consumer counts as an acknowledgement. With `redeliver`, the messages
// a consumer connection was given and had not acknowledged when it ended go to the next
// consumer of the topic first, with `redeliveryCount` raised, as on the real endpoint.
// Pings are answered unless set_auto_pong(false).
class Queue {
 public:
  struct Options {
    std::string tenant = "zorvane";
    std::string ns = "agents";
    std::string token = "cc-token+/=";  // accepted on every topic without a token of its own
    bool redeliver = false;
  };

  // One consumer connection.
  struct Consumer {
    Request request;
    std::string topic;
    std::string subscription;
    std::optional<std::size_t> receiver_queue_size;
    // Weak: a session must not outlive the server whose event loop its socket uses.
    std::weak_ptr<WsSession> session;
  };

  struct Ack {
    std::string topic;
    std::string message_id;
    std::string frame;  // the text as received
  };

  // One producer connection.
  struct Producer {
    Request request;
    std::string topic;
    std::weak_ptr<WsSession> session;
  };

  // A publish received on a producer connection.
  struct Published {
    std::string topic;
    std::string frame;
  };

  Queue(Options options, const CertAndKey& certificate);
  ~Queue();

  std::string consumer_base_url() const;  // wss://127.0.0.1:P/ws/v2/consumer/persistent/t/ns
  std::string producer_base_url() const;
  Server& server() { return server_; }

  void set_token(const std::string& topic, const std::string& token);

  // Queues a message for the topic; returns its message id. The payload is base64-encoded.
  std::string publish(const std::string& topic, const std::string& payload_text);
  // Sends a text frame as is to the topic's newest open consumer (no flow control, no
  // acknowledgement expected). False when there is no consumer.
  bool send_raw(const std::string& topic, const std::string& frame);

  std::vector<Consumer> consumers() const;
  std::optional<Consumer> wait_for_consumer(std::size_t index,
                                            std::chrono::milliseconds timeout) const;
  std::vector<Ack> acks() const;
  bool wait_for_acks(std::size_t n, std::chrono::milliseconds timeout) const;
  // Message ids delivered to consumers, in order.
  std::vector<std::string> delivered() const;
  std::size_t queued(const std::string& topic) const;
  std::vector<Published> published() const;
  bool wait_for_published(std::size_t n, std::chrono::milliseconds timeout) const;
  std::size_t published_count() const;
  std::vector<Producer> producers() const;
  std::optional<Producer> wait_for_producer(std::size_t index,
                                            std::chrono::milliseconds timeout) const;
  // Sends a Close frame on every open producer connection.
  void close_producers(std::uint16_t code, const std::string& reason);

  // Applies to open sessions and to later ones.
  void set_auto_pong(bool on);
  // Off: the producer connections, open and later ones, are not read (their publishes back
  // up in the sockets), until on.
  void set_producer_reading(bool on);
  // Drops every open consumer connection without a closing handshake.
  void cut_consumers();

 private:
  struct Topic {
    std::deque<std::pair<std::string, std::string>> waiting;  // id, frame
  };

  // What the queue tracks of an open consumer connection for its deliveries.
  struct Delivery {
    std::shared_ptr<WsSession> session;
    std::string topic;
    std::size_t window = 0;
    std::deque<std::pair<std::string, std::string>> unacked;  // id, frame; in delivery order
  };

  void run_consumer(std::shared_ptr<WsSession> session);
  // Sends the topic's waiting messages to its newest open consumer, within that
  // consumer's window. Called with mutex_ held, whenever a message or a free slot appears.
  void deliver_locked(const std::string& topic);
  // Puts what an ended consumer had not acknowledged back at the head of its topic.
  void requeue_locked(Delivery& delivery);
  void run_producer(std::shared_ptr<WsSession> session);
  std::optional<Reply> gate(const Request& request) const;
  std::string next_message_id();

  Options options_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::string> tokens_;
  std::map<std::string, Topic> topics_;
  std::vector<Consumer> consumers_;
  std::vector<std::shared_ptr<Delivery>> deliveries_;  // open consumers, oldest first
  std::vector<Ack> acks_;
  std::vector<std::string> delivered_;
  std::vector<Published> published_;
  std::vector<Producer> producers_;
  std::uint64_t next_id_ = 1;
  bool auto_pong_ = true;
  bool producer_reading_ = true;
  bool stopping_ = false;
  Server server_;
};

}  // namespace zorvane::devcloud
