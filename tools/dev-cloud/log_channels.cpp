/*
 * Accepts WebSocket connections under /channels/, keeps the text frames that arrive per channel
 * name, and lets callers inspect or disturb those connections. The handler set in the constructor
 * runs once per connection, filing its session in sessions_ and its text frames in frames_. mutex_
 * guards the three maps. The public methods take a copy of the session list through sessions() and
 * call into the sessions after the lock is released. payloads() reads the recorded frames through
 * decode().
 */
#include "dev-cloud/log_channels.h"

#include <boost/json.hpp>
#include <thread>

#include "core/base64.h"

namespace zorvane::devcloud {

namespace json = boost::json;

// Sessions go while the server's event loop still exists: their sockets belong to it.
LogChannels::~LogChannels() {
  // Declared outside the locked block, so the references taken from sessions_ are dropped after
  // mutex_ is released.
  std::map<std::string, std::vector<std::shared_ptr<WsSession>>> sessions;
  {
    std::lock_guard lock(mutex_);
    sessions.swap(sessions_);
  }
}

LogChannels::LogChannels(std::optional<CertAndKey> certificate)
    : server_(ServerOptions{.tls = certificate.has_value(), .certificate = certificate}) {
  server_.on_websocket("/channels/", [this](std::shared_ptr<WsSession> session) {
    std::string name = session->request().path().substr(std::string("/channels/").size());
    {
      std::lock_guard l(mutex_);
      // A name not seen before gets a false entry in silent_, so its pings are answered. Reading
      // the flag and listing the session under one lock means a concurrent set_silent either finds
      // this session or has already set the flag read here.
      session->set_auto_pong(!silent_[name]);
      sessions_[name].push_back(session);
    }
    for (;;) {
      auto message = session->read(std::chrono::milliseconds(200));
      if (message) {
        if (message->binary) continue;
        std::lock_guard l(mutex_);
        frames_[name].push_back(Frame{std::move(message->data), std::chrono::system_clock::now()});
        continue;
      }
      // An empty read does not end the loop by itself; only a session that is no longer open does.
      // It stays in sessions_ afterwards, which is why connections() also counts closed ones.
      if (!session->is_open()) break;
    }
  });
}

std::string LogChannels::url(const std::string& channel) const {
  return server_.ws_base_url() + "/channels/" + channel;
}

std::vector<std::shared_ptr<WsSession>> LogChannels::sessions(const std::string& channel) const {
  std::lock_guard l(mutex_);
  auto it = sessions_.find(channel);
  return it == sessions_.end() ? std::vector<std::shared_ptr<WsSession>>{} : it->second;
}

void LogChannels::set_silent(const std::string& channel, bool silent) {
  {
    std::lock_guard l(mutex_);
    silent_[channel] = silent;
  }
  // sessions() locks mutex_ itself and the mutex is not recursive, so the block above must end
  // first.
  for (auto& s : sessions(channel)) s->set_auto_pong(!silent);
}

void LogChannels::send_text(const std::string& channel, const std::string& text) {
  for (auto& s : sessions(channel))
    if (s->is_open()) s->send_text(text);
}

void LogChannels::send_binary(const std::string& channel, const std::string& bytes) {
  for (auto& s : sessions(channel))
    if (s->is_open()) s->send_binary(bytes);
}

void LogChannels::drop(const std::string& channel) {
  for (auto& s : sessions(channel)) s->cut();
}

std::size_t LogChannels::connections(const std::string& channel) const {
  return sessions(channel).size();
}

std::size_t LogChannels::open_connections(const std::string& channel) const {
  std::size_t n = 0;
  for (auto& s : sessions(channel)) n += s->is_open() ? 1 : 0;
  return n;
}

std::size_t LogChannels::pings(const std::string& channel) const {
  std::size_t n = 0;
  for (auto& s : sessions(channel)) n += s->pings_received().size();
  return n;
}

std::vector<LogChannels::Frame> LogChannels::frames(const std::string& channel) const {
  std::lock_guard l(mutex_);
  auto it = frames_.find(channel);
  return it == frames_.end() ? std::vector<Frame>{} : it->second;
}

// Unwraps two layers: the frame is a JSON object whose "payload" is base64 text, and that text
// decodes to a second JSON object. An inner {"body":"hi","createdAt":null} gives the body "hi"
// without a time, while {"body":"hi"} is rejected because createdAt must be present.
std::optional<LogChannels::LogPayload> LogChannels::decode(const std::string& text) {
  boost::system::error_code ec;
  auto outer = json::parse(text, ec);
  if (ec || !outer.is_object()) return std::nullopt;
  auto* payload = outer.as_object().if_contains("payload");
  if (payload == nullptr || !payload->is_string()) return std::nullopt;
  auto inner_text = base64::decode(std::string(payload->as_string()));
  if (!inner_text) return std::nullopt;
  auto inner = json::parse(*inner_text, ec);
  if (ec || !inner.is_object()) return std::nullopt;
  auto* body = inner.as_object().if_contains("body");
  auto* created = inner.as_object().if_contains("createdAt");
  if (body == nullptr || !body->is_string() || created == nullptr) return std::nullopt;
  LogPayload out{std::string(body->as_string()), std::nullopt};
  if (created->is_int64()) out.created_at = created->as_int64();
  return out;
}

std::vector<LogChannels::LogPayload> LogChannels::payloads(const std::string& channel) const {
  std::vector<LogPayload> out;
  for (auto& f : frames(channel))
    if (auto p = decode(f.text)) out.push_back(std::move(*p));
  return out;
}

// An empty list gives "[]", still a valid JSON array.
std::string grants_body(const std::vector<Grant>& grants) {
  json::array list;
  for (auto& g : grants) {
    json::object type;
    type["type"] = g.type;
    type["programId"] = g.program_id;
    json::object grant;
    grant["url"] = g.url;
    grant["channelName"] = g.channel_name;
    grant["channelType"] = std::move(type);
    list.push_back(std::move(grant));
  }
  return json::serialize(list);
}

}  // namespace zorvane::devcloud
