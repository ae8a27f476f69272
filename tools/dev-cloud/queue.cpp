#include "dev-cloud/queue.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <boost/json.hpp>
#include <thread>

#include "core/base64.h"

namespace zorvane::devcloud {

namespace json = boost::json;

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kConsumerPrefix = "/ws/v2/consumer/persistent/";
constexpr std::string_view kProducerPrefix = "/ws/v2/producer/persistent/";

// The time is UTC. Milliseconds are added by hand, and the time is floored so that %S prints whole
// seconds: 1500 ms after the epoch gives 1970-01-01T00:00:01.500+00:00.
std::string publish_time() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}+00:00",
                     std::chrono::floor<std::chrono::seconds>(now), ms.count());
}

// Missing, empty, non-numeric and out-of-range text gives nullopt, and so does trailing text: for
// "12x" stoull uses 2 of 3 characters. "0" is a valid size and makes a window that never has a
// free slot.
std::optional<std::size_t> parse_size(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  try {
    std::size_t used = 0;
    auto v = std::stoull(*text, &used);
    if (used != text->size()) return std::nullopt;
    return static_cast<std::size_t>(v);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Anything but a JSON object with a string messageId gives nullopt, and run_consumer() then
// ignores the frame.
std::optional<std::string> message_id_of(const std::string& frame) {
  boost::system::error_code ec;
  auto v = json::parse(frame, ec);
  if (ec || !v.is_object()) return std::nullopt;
  auto* id = v.get_object().if_contains("messageId");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  return std::string(id->get_string());
}

}  // namespace

Queue::Queue(Options options, const CertAndKey& certificate)
    : options_(std::move(options)),
      server_(ServerOptions{.tls = true, .certificate = certificate}) {
  // The lambdas hold a bare this. That works because server_ is the last member: it is destroyed
  // first and joins its session threads while the mutex, lists and maps they use still exist.
  auto gate = [this](const Request& r) { return this->gate(r); };
  server_.on_websocket(
      std::string(kConsumerPrefix),
      [this](std::shared_ptr<WsSession> s) { run_consumer(std::move(s)); }, gate);
  server_.on_websocket(
      std::string(kProducerPrefix),
      [this](std::shared_ptr<WsSession> s) { run_producer(std::move(s)); }, gate);
}

Queue::~Queue() {
  {
    // Set before server_ cuts the connections, so that the consumer threads leave without
    // requeueing or delivering messages during the shutdown.
    std::lock_guard l(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // The server's destructor stops it and joins the session threads, which see stopping_.
}

std::string Queue::consumer_base_url() const {
  return fmt::format("{}{}{}/{}", server_.ws_base_url(), kConsumerPrefix, options_.tenant,
                     options_.ns);
}

std::string Queue::producer_base_url() const {
  return fmt::format("{}{}{}/{}", server_.ws_base_url(), kProducerPrefix, options_.tenant,
                     options_.ns);
}

// The token is read at the handshake, so a change leaves connections that are already open alone.
void Queue::set_token(const std::string& topic, const std::string& token) {
  std::lock_guard l(mutex_);
  tokens_[topic] = token;
}

// Nullopt lets the handshake go on; a Reply refuses it. For a consumer the last slash ends the
// topic: after the namespace, "a/b/sub" is topic "a/b" with subscription "sub", so a topic may
// contain slashes and a subscription may not.
std::optional<Reply> Queue::gate(const Request& request) const {
  std::string path = request.path();
  bool consumer = path.starts_with(kConsumerPrefix);
  std::string rest = path.substr(consumer ? kConsumerPrefix.size() : kProducerPrefix.size());
  // The closing slash makes the namespace match whole: "agents2/x" does not start with "agents/".
  std::string ns_prefix = options_.tenant + "/" + options_.ns + "/";
  if (!rest.starts_with(ns_prefix)) return Reply::text("unknown namespace", 404);
  rest = rest.substr(ns_prefix.size());
  std::string topic = rest;
  if (consumer) {
    auto slash = rest.rfind('/');
    // Refuses a missing slash, an empty topic and an empty subscription. run_consumer() splits the
    // same path without checking again.
    if (slash == std::string::npos || slash == 0 || slash + 1 == rest.size()) {
      return Reply::text("subscription name is missing", 400);
    }
    topic = rest.substr(0, slash);
  }
  if (topic.empty()) return Reply::text("topic is missing", 400);
  std::string expected;
  {
    std::lock_guard l(mutex_);
    auto it = tokens_.find(topic);
    expected = it == tokens_.end() ? options_.token : it->second;
  }
  // query_param() has already undone percent-encoding, so a token sent as a%2Bb compares equal to
  // a+b.
  auto token = request.query_param("token");
  if (!token || *token != expected) return Reply::text("Authentication required", 401);
  return std::nullopt;
}

// Called with mutex_ held, because publish() and the producer threads share next_id_. The counter
// follows the fixed bytes in big-endian order, so 258 ends in the bytes 1 and 2, and ids stay
// distinct.
std::string Queue::next_message_id() {
  // Opaque bytes like the real ids; the base64 form carries "+" and "/".
  std::string bytes("\x08\xfb\xff", 3);
  std::uint64_t n = next_id_++;
  for (int i = 7; i >= 0; --i) bytes.push_back(static_cast<char>((n >> (i * 8)) & 0xff));
  return base64::encode(bytes);
}

std::string Queue::publish(const std::string& topic, const std::string& payload_text) {
  std::lock_guard l(mutex_);
  std::string id = next_message_id();
  json::object frame;
  frame["messageId"] = id;
  frame["payload"] = base64::encode(payload_text);
  frame["properties"] = json::object();
  frame["publishTime"] = publish_time();
  frame["redeliveryCount"] = 0;
  // The id is stored beside the finished frame so that an acknowledgement can be matched without
  // parsing it. A topic with no consumer yet is created here and keeps its messages.
  topics_[topic].waiting.emplace_back(id, json::serialize(frame));
  // At once, as the real endpoint does, rather than on the consumer's next wake-up.
  deliver_locked(topic);
  changed_.notify_all();
  return id;
}

// consumers_ also holds connections that have ended, hence the check of each session. The frame
// enters neither unacked nor delivered_, and true means that the session was open, not that the
// peer received it.
bool Queue::send_raw(const std::string& topic, const std::string& frame) {
  std::lock_guard l(mutex_);
  for (auto it = consumers_.rbegin(); it != consumers_.rend(); ++it) {
    auto session = it->session.lock();
    if (it->topic == topic && session && session->is_open()) {
      session->send_text(frame);
      return true;
    }
  }
  return false;
}

void Queue::deliver_locked(const std::string& topic) {
  std::shared_ptr<Delivery> newest;
  // An ended connection stays listed until its own thread removes it, so the scan skips closed
  // sessions. An older consumer gets nothing while a newer one is open, even if the newer one's
  // window is full.
  for (auto it = deliveries_.rbegin(); it != deliveries_.rend(); ++it) {
    if ((*it)->topic == topic && (*it)->session->is_open()) {
      newest = *it;
      break;
    }
  }
  if (!newest) return;
  auto& waiting = topics_[topic].waiting;
  // With a window of 2, one unacknowledged message and three waiting, one is sent and two stay.
  while (newest->unacked.size() < newest->window && !waiting.empty()) {
    auto [id, frame] = std::move(waiting.front());
    waiting.pop_front();
    newest->session->send_text(frame);
    // Copied before the id is moved away below. A redelivered message adds its id again.
    delivered_.push_back(id);
    newest->unacked.emplace_back(std::move(id), std::move(frame));
  }
}

void Queue::requeue_locked(Delivery& delivery) {
  if (!options_.redeliver) return;
  auto& waiting = topics_[delivery.topic].waiting;
  // Walking backwards while inserting at the front keeps the order: unacked a, b and waiting c
  // become a, b, c.
  for (auto it = delivery.unacked.rbegin(); it != delivery.unacked.rend(); ++it) {
    auto frame = json::parse(it->second).as_object();
    frame["redeliveryCount"] = frame["redeliveryCount"].to_number<std::int64_t>() + 1;
    waiting.emplace_front(it->first, json::serialize(frame));
  }
  delivery.unacked.clear();
}

// Runs on the session's own thread. The path offsets rely on gate() having accepted this same
// path.
void Queue::run_consumer(std::shared_ptr<WsSession> session) {
  const Request& request = session->request();
  std::string rest = request.path().substr(kConsumerPrefix.size() + options_.tenant.size() + 1 +
                                           options_.ns.size() + 1);
  auto slash = rest.rfind('/');
  Consumer consumer{request, rest.substr(0, slash), rest.substr(slash + 1),
                    parse_size(request.query_param("receiverQueueSize")), session};
  auto delivery = std::make_shared<Delivery>();
  delivery->session = session;
  delivery->topic = consumer.topic;
  // Without a size the real endpoint uses its default of 1000.
  delivery->window = consumer.receiver_queue_size.value_or(1000);
  {
    // Registering and delivering the backlog under one lock leaves no gap in which a publish could
    // miss this consumer.
    std::lock_guard l(mutex_);
    session->set_auto_pong(auto_pong_);
    consumers_.push_back(consumer);
    deliveries_.push_back(delivery);
    deliver_locked(consumer.topic);
    changed_.notify_all();
  }
  for (;;) {
    // Read without mutex_, so that publishers are not held up. The short timeout bounds how late
    // this thread notices stopping_ or becomes the newest consumer again.
    auto message = session->read(10ms);
    std::lock_guard l(mutex_);
    if (message && !message->binary) {
      if (auto id = message_id_of(message->data)) {
        // An id that is not in unacked removes nothing but is still recorded as an
        // acknowledgement.
        std::erase_if(delivery->unacked, [&](const auto& m) { return m.first == *id; });
        acks_.push_back({consumer.topic, *id, message->data});
        changed_.notify_all();
      }
    }
    // While read() returns messages the loop goes on, even after the connection has closed, so
    // acknowledgements left in the inbox are taken before the rest is requeued.
    if (stopping_ || (!message && !session->is_open())) {
      std::erase(deliveries_, delivery);
      if (!stopping_) {
        requeue_locked(*delivery);
        // A consumer opened before this one may now be the newest.
        deliver_locked(consumer.topic);
      }
      return;
    }
    // A freed slot, or (after a newer consumer closed) messages that waited for this one.
    deliver_locked(consumer.topic);
  }
}

void Queue::run_producer(std::shared_ptr<WsSession> session) {
  std::string topic = session->request().path().substr(
      kProducerPrefix.size() + options_.tenant.size() + 1 + options_.ns.size() + 1);
  {
    std::lock_guard l(mutex_);
    session->set_auto_pong(auto_pong_);
    if (!producer_reading_) session->set_reading(false);
    producers_.push_back({session->request(), topic, session});
    changed_.notify_all();
  }
  for (;;) {
    auto message = session->read(50ms);
    if (!message) {
      std::lock_guard l(mutex_);
      if (stopping_ || !session->is_open()) return;
      continue;
    }
    boost::system::error_code ec;
    auto v = json::parse(message->data, ec);
    json::object reply;
    std::string id;
    {
      std::lock_guard l(mutex_);
      published_.push_back({topic, message->data});
      id = next_message_id();
      changed_.notify_all();
    }
    reply["result"] = "ok";
    reply["messageId"] = id;
    if (!ec && v.is_object()) {
      if (auto* context = v.get_object().if_contains("context")) reply["context"] = *context;
    }
    session->send_text(json::serialize(reply));
  }
}

std::vector<Queue::Consumer> Queue::consumers() const {
  std::lock_guard l(mutex_);
  return consumers_;
}

// The index counts connections since the start, ended ones included, because consumers_ never
// shrinks: 0 is the first ever opened.
std::optional<Queue::Consumer> Queue::wait_for_consumer(std::size_t index,
                                                        std::chrono::milliseconds timeout) const {
  std::unique_lock l(mutex_);
  if (!changed_.wait_for(l, timeout, [&] { return consumers_.size() > index; })) {
    return std::nullopt;
  }
  return consumers_[index];
}

std::vector<Queue::Ack> Queue::acks() const {
  std::lock_guard l(mutex_);
  return acks_;
}

bool Queue::wait_for_acks(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(mutex_);
  return changed_.wait_for(l, timeout, [&] { return acks_.size() >= n; });
}

std::vector<std::string> Queue::delivered() const {
  std::lock_guard l(mutex_);
  return delivered_;
}

// Counts messages not yet sent; those sent but unacknowledged are left out. An unknown topic gives
// 0.
std::size_t Queue::queued(const std::string& topic) const {
  std::lock_guard l(mutex_);
  auto it = topics_.find(topic);
  return it == topics_.end() ? 0 : it->second.waiting.size();
}

std::vector<Queue::Published> Queue::published() const {
  std::lock_guard l(mutex_);
  return published_;
}

bool Queue::wait_for_published(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(mutex_);
  return changed_.wait_for(l, timeout, [&] { return published_.size() >= n; });
}

std::size_t Queue::published_count() const {
  std::lock_guard l(mutex_);
  return published_.size();
}

std::vector<Queue::Producer> Queue::producers() const {
  std::lock_guard l(mutex_);
  return producers_;
}

std::optional<Queue::Producer> Queue::wait_for_producer(std::size_t index,
                                                        std::chrono::milliseconds timeout) const {
  std::unique_lock l(mutex_);
  if (!changed_.wait_for(l, timeout, [&] { return producers_.size() > index; })) {
    return std::nullopt;
  }
  return producers_[index];
}

void Queue::close_producers(std::uint16_t code, const std::string& reason) {
  std::lock_guard l(mutex_);
  for (auto& p : producers_)
    if (auto s = p.session.lock(); s && s->is_open()) s->close(code, reason);
}

void Queue::set_auto_pong(bool on) {
  std::lock_guard l(mutex_);
  auto_pong_ = on;
  for (auto& c : consumers_)
    if (auto s = c.session.lock()) s->set_auto_pong(on);
}

void Queue::set_producer_reading(bool on) {
  std::lock_guard l(mutex_);
  producer_reading_ = on;
  for (auto& p : producers_)
    if (auto s = p.session.lock()) s->set_reading(on);
}

// The cut happens later on the server's thread; each consumer thread then sees its session closed
// and requeues if redeliver is set.
void Queue::cut_consumers() {
  std::lock_guard l(mutex_);
  for (auto& c : consumers_)
    if (auto s = c.session.lock()) s->cut();
}

}  // namespace zorvane::devcloud
