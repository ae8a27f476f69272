#include "network/tunnel_forward.h"

#include <boost/url/parse.hpp>

#include "core/base64.h"
#include "core/log_targets.h"
#include "core/logging.h"
#include "core/metrics.h"
#include "net/transport.h"

namespace zorvane::network {

// The pointer must not be null, because it is used unchecked here; the copy constructor does
// accept an emptied sender.
ProducerSender::ProducerSender(std::shared_ptr<detail::ProducerQueueState> s)
    : state_(std::move(s)) {
  ++state_->senders;
}

ProducerSender::ProducerSender(const ProducerSender& o) : state_(o.state_) {
  if (state_) ++state_->senders;
}

// A moved-from or already reset sender has no state, so each live sender is counted down once
// however often this runs. With two copies, the first reset takes the count from 2 to 1 and the
// second from 1 to 0, which closes the queue.
void ProducerSender::reset() {
  if (!state_) return;
  if (--state_->senders == 0) state_->frames.close();
  state_.reset();
}

awaitable<bool> ProducerSender::send(QueuedFrame frame) {
  if (!state_) co_return false;
  if (state_->frames.push_if_room(frame)) co_return true;
  auto push = state_->frames.push(std::move(frame));
  co_return co_await std::move(push);
}

// The count starts at 1, since the temporary sender is moved into the pair and leaves nothing
// behind to count down.
std::pair<ProducerSender, ProducerReceiver> make_producer_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::ProducerQueueState>(capacity);
  return {ProducerSender(state), ProducerReceiver(state)};
}

namespace {

// The listed names must be lower case, because only the character from the incoming name is
// folded.
bool hop_by_hop(std::string_view name) {
  for (std::string_view h : {"host", "connection", "keep-alive", "transfer-encoding"}) {
    if (name.size() == h.size() &&
        std::equal(name.begin(), name.end(), h.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
      return true;
  }
  return false;
}

// Visible ASCII, space and tab: what a reply header value may hold to be passed on.
bool visible(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7e);
  });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Builds the reply frame while the body arrives and stops the exchange once the frame
// can no longer fit the producer limit.
class ReplySink final : public ForwardSink {
 public:
  // The id is kept by reference, so the caller's string must outlive the sink.
  ReplySink(const std::string& request_id, std::shared_ptr<ForwardGate> gate)
      : request_id_(request_id), budget_(std::move(gate)) {}

  bool on_head(const ForwardHead& head) override {
    status_ = static_cast<std::uint16_t>(head.status);
    if (head.refused_origin) {
      log::warn(kTunnelTarget,
                "Vistrel tunnel: redirect to another origin ({}) not followed for {}, passing "
                "the {} back",
                *head.refused_origin, request_id_, status_);
    }
    TunnelHeaders headers;
    headers.reserve(head.headers.size());
    for (const auto& [name, value] : head.headers) {
      if (visible(value)) headers.emplace_back(lower(name), value);
    }
    builder_.emplace(request_id_, status_, std::string_view(headers_json(headers)));
    if (head.content_length) {
      // The whole frame's length is known before a byte of the body is read.
      if (builder_->frame_size(*head.content_length) > kProducerFrameLimit) {
        too_large_ = builder_->frame_size(*head.content_length);
        return false;
      }
      if (!budget_.hold(builder_->frame_size(*head.content_length))) {
        over_budget_ = true;
        return false;
      }
      builder_->reserve_for(*head.content_length);
    }
    return true;
  }

  // The size is that of the whole frame with the new piece included, and it is tested before the
  // append, so a refused piece is not stored.
  bool on_body(std::string_view piece) override {
    auto size = builder_->frame_size(builder_->body_bytes() + piece.size());
    if (size > kProducerFrameLimit) {
      too_large_ = size;  // at least this long: the rest of the body is not read
      return false;
    }
    if (!budget_.hold(size)) {
      over_budget_ = true;
      return false;
    }
    builder_->append_body(piece);
    return true;
  }

  std::uint16_t status() const { return status_; }
  std::size_t too_large() const { return too_large_; }
  bool over_budget() const { return over_budget_; }
  std::string finish() { return builder_->finish(); }
  // Moves the hold out so that it can outlive the sink and cover the frame while it waits for the
  // queue.
  BudgetHold take_budget() { return std::move(budget_); }

 private:
  const std::string& request_id_;
  BudgetHold budget_;
  bool over_budget_ = false;
  std::uint16_t status_ = 0;
  std::optional<ResponseFrameBuilder> builder_;
  std::size_t too_large_ = 0;
};

// The URL as the log shows it: no query or fragment (they carry tokens) and no user
// information.
std::string loggable_url(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  std::string out(url);
  if (auto scheme = out.find("://"); scheme != std::string::npos) {
    const auto host = scheme + 3;
    const auto end = std::min(out.find('/', host), out.size());
    if (auto at = out.rfind('@', end); at != std::string::npos && at >= host)
      out.erase(host, at + 1 - host);
  }
  return out;
}

std::string agent_reply(const std::string& request_id, std::uint16_t status) {
  return wrap_for_pulsar(TunnelResponse{request_id, status, {}, std::nullopt}, request_id);
}

// Step one of the exchange: the reply frame, or the status of a reply the agent makes up.
struct Outcome {
  std::string frame;
  std::uint16_t agent_status = 0;
  bool oversized = false;            // the 502 substitute, already logged
  bool cancelled = false;            // the link is gone: no reply
  std::optional<BudgetHold> held{};  // the frame's bytes, until it is handed over
};

// "host:port" of the service that `forward_url` names, when the path keeps `url` (the two
// together) on that service's origin: the path is an origin-form target or nothing. Its
// leading "/" ends a base that ends in its authority, and extends the path, query or
// fragment of one that has them, so no text after the base moves the authority ("@host",
// ".suffix", ":port", "\\"). An error text: `forward_url` itself is unusable (a base with
// no authority, such as "http:", is refused here); an empty error: the path is refused.
boost::system::result<std::string, std::string> service_of(const std::string& forward_url,
                                                           const std::string& url) {
  const std::string_view path = std::string_view(url).substr(forward_url.size());
  if (!path.empty() && (path.front() != '/' || !boost::urls::parse_origin_form(path)))
    return {boost::system::in_place_error, std::string()};
  auto base = net::detail::parse_target(forward_url, "http", "https");
  if (!base) return {boost::system::in_place_error, base.error()};
  return {boost::system::in_place_value, base->host + ":" + base->port};
}

awaitable<Outcome> forward(std::shared_ptr<ForwardClient> client, TunnelRequest& request,
                           BudgetHold& taken) {
  std::string forward_url = request.forward_url;
  while (!forward_url.empty() && forward_url.back() == '/') forward_url.pop_back();
  std::string url = forward_url + request.path;
  if (log::enabled(log::Level::Debug, kTunnelTarget)) {
    log::debug(kTunnelTarget, "Vistrel tunnel: forwarding {} {} (request_id={})", request.method,
               loggable_url(url), request.request_id);
  }

  auto method = normalize_method(request.method);
  if (!method) co_return Outcome{{}, 400};
  auto service = service_of(forward_url, url);
  if (!service) {
    if (service.error().empty()) {
      log::warn(kTunnelTarget,
                "Vistrel tunnel: path of {} leaves the service it names, sending 400",
                request.request_id);
      co_return Outcome{{}, 400};
    }
    log::error(kTunnelTarget, "Vistrel tunnel: forward failed for {}: {}", request.request_id,
               service.error());
    co_return Outcome{{}, 502};
  }

  const auto& gate = client->gate();
  const std::string& destination = *service;
  std::optional<ForwardGate::Pass> pass = gate->enter(destination);
  if (!pass) {
    log::warn(kTunnelTarget,
              "Vistrel tunnel: too many forwards under way to {} (limits {} per service, {} in "
              "all), sending 503 for {}",
              destination, gate->limits().per_destination, gate->limits().total,
              request.request_id);
    co_return Outcome{{}, 503};
  }

  net::Headers headers;
  for (auto& [name, value] : request.headers) {
    if (!hop_by_hop(name)) headers.emplace_back(std::move(name), std::move(value));
  }

  std::string body;
  // A body is charged before it is decoded (the text and its bytes, then the bytes alone)
  // and held until the exchange has ended (a redirect may send it again). One read from a
  // consumer frame was decoded with it: only its bytes are charged.
  BudgetHold body_hold = taken.bytes() > 0 ? std::move(taken) : BudgetHold(gate);
  auto over_budget = [&](std::size_t bytes) {
    log::warn(kTunnelTarget,
              "Vistrel tunnel: request body of {} bytes does not fit the memory budget ({} "
              "bytes) beside what is under way, sending 503 for {}",
              bytes, gate->limits().memory_budget, request.request_id);
    return Outcome{{}, 503};
  };
  auto bad_encoding = [&](const std::string& error) {
    log::warn(kTunnelTarget, "Vistrel tunnel: bad body encoding for {}: {}", request.request_id,
              error);
    return Outcome{{}, 400};
  };
  if (request.body_refused) co_return over_budget(*request.body_refused);
  if (!request.body_error.empty()) co_return bad_encoding(request.body_error);
  if (request.body_bytes) {
    body = std::move(*request.body_bytes);
    request.body_bytes.reset();
    if (!body_hold.hold(body.size())) co_return over_budget(body.size());
    body_hold.shrink_to(body.size());
  } else if (request.body) {
    const std::string& text = *request.body;
    // The decoded length, when the text decodes at all.
    const std::size_t whole = text.size() / 4 * 3;
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    const std::size_t bytes = whole >= padding ? whole - padding : 0;
    if (!body_hold.hold(text.size() + bytes)) co_return over_budget(bytes);
    auto decoded = base64::decode(*request.body);
    if (!decoded) co_return bad_encoding(decoded.error());
    body = std::move(*decoded);
    request.body.reset();
    body_hold.shrink_to(body.size());
  }

  ReplySink sink(request.request_id, gate);
  auto send =
      client->send(std::move(*method), std::move(url), std::move(headers), std::move(body), sink);
  auto sent = co_await std::move(send);
  if (!sent) {
    const auto& e = sent.error();
    switch (e.stage) {
      case ForwardError::Stage::Request:
        log::error(kTunnelTarget, "Vistrel tunnel: forward failed for {}: {}", request.request_id,
                   e.message);
        co_return Outcome{{}, 502};
      case ForwardError::Stage::Body:
        log::error(kTunnelTarget, "Vistrel tunnel: failed to read response body for {}: {}",
                   request.request_id, e.message);
        co_return Outcome{{}, 502};
      case ForwardError::Stage::TimedOut:
        log::error(kTunnelTarget, "Vistrel tunnel: forward timed out for {}: {}, sending 504",
                   request.request_id, e.message);
        co_return Outcome{{}, 504};
      case ForwardError::Stage::Cancelled:
        log::debug(kTunnelTarget, "Vistrel tunnel: forward for {} dropped with its link",
                   request.request_id);
        co_return Outcome{{}, 0, false, true};
      case ForwardError::Stage::Stopped:
        log::debug(kTunnelTarget, "Vistrel tunnel: response {} for request_id={}", sink.status(),
                   request.request_id);
        if (sink.over_budget()) {
          log::warn(kTunnelTarget,
                    "Vistrel tunnel: replies under way hold the memory budget ({} bytes), "
                    "sending 503 for {}",
                    gate->limits().memory_budget, request.request_id);
          co_return Outcome{{}, 503};
        }
        log::error(kTunnelTarget,
                   "Vistrel tunnel: response too large ({} bytes, limit {}) for {}, sending 502",
                   sink.too_large(), kProducerFrameLimit, request.request_id);
        co_return Outcome{{}, 502, true};
    }
  }
  log::debug(kTunnelTarget, "Vistrel tunnel: response {} for request_id={}", sink.status(),
             request.request_id);
  metrics::add(metrics::Id::TunnelRequests, metrics::status_class(sink.status()));
  co_return Outcome{sink.finish(), 0, false, false, sink.take_budget()};
}

}  // namespace

// Upper-casing comes first, so "get" yields "GET"; an empty string or "G T" yields nothing. The
// method is later written into the request line as it is, so a space or line break must not get
// through.
std::optional<std::string> normalize_method(std::string_view method) {
  std::string upper(method);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (!is_http_token(upper)) return std::nullopt;
  return upper;
}

awaitable<void> handle_forwarded_request(std::shared_ptr<ForwardClient> client,
                                         TunnelRequest request, ProducerSender sender,
                                         BudgetHold body_hold) {
  auto step = forward(std::move(client), request, body_hold);
  Outcome outcome = co_await std::move(step);
  if (outcome.cancelled) co_return;
  if (outcome.agent_status != 0) {
    metrics::add(metrics::Id::TunnelRequests, metrics::status_class(outcome.agent_status));
  }
  const std::string& id = request.request_id;
  std::string frame =
      outcome.agent_status != 0 ? agent_reply(id, outcome.agent_status) : std::move(outcome.frame);
  if (!outcome.oversized && frame.size() > kProducerFrameLimit) {
    log::error(kTunnelTarget,
               "Vistrel tunnel: response too large ({} bytes, limit {}) for {}, sending 502",
               frame.size(), kProducerFrameLimit, id);
    outcome.oversized = true;
    frame = agent_reply(id, 502);
  }
  if (outcome.oversized) {
    auto push = sender.send(std::move(frame));
    co_await std::move(push);
    co_return;
  }
  const std::size_t size = frame.size();
  log::info(kTunnelTarget, "Vistrel tunnel: sending response for {} ({} bytes)", id, size);
  // The frame's budget goes with it, until the writer has sent it.
  BudgetHold hold = outcome.held ? std::move(*outcome.held) : BudgetHold();
  auto push = sender.send(QueuedFrame{std::move(frame), std::move(hold)});
  if (co_await std::move(push)) {
    log::info(kTunnelTarget, "Vistrel tunnel: response sent for {} ({} bytes)", id, size);
  } else {
    log::error(kTunnelTarget, "Vistrel tunnel: failed to send response for {}: {}", id,
               "the producer queue is closed");
  }
}

}  // namespace zorvane::network
