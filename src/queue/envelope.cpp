#include "queue/envelope.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "core/base64.h"

namespace zorvane::queue {

namespace json = boost::json;

namespace {

std::optional<json::object> parse_object(std::string_view text) {
  boost::system::error_code ec;
  auto v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.get_object());
}

}  // namespace

std::optional<MessageEnvelope> MessageEnvelope::parse(std::string_view text) {
  auto o = parse_object(text);
  if (!o) return std::nullopt;
  auto* id = o->if_contains("messageId");
  auto* payload = o->if_contains("payload");
  if (id == nullptr || payload == nullptr || !id->is_string() || !payload->is_string()) {
    return std::nullopt;
  }
  return MessageEnvelope{std::string(id->get_string()), std::string(payload->get_string())};
}

boost::system::result<std::string, std::string> MessageEnvelope::decode_payload() const {
  using Result = boost::system::result<std::string, std::string>;
  auto bytes = base64::decode(payload);
  if (!bytes) {
    return Result(boost::system::in_place_error,
                  fmt::format("Message envelope base64 decode error: {}", bytes.error()));
  }
  if (auto err = utf8_error(*bytes)) {
    return Result(boost::system::in_place_error,
                  fmt::format("Could not convert decoded bytes to utf8: {}", *err));
  }
  return Result(boost::system::in_place_value, std::move(*bytes));
}

std::optional<std::string> find_message_id(std::string_view text) {
  auto o = parse_object(text);
  if (!o) return std::nullopt;
  auto* id = o->if_contains("messageId");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  return std::string(id->get_string());
}

std::string ack_frame(std::string_view message_id) {
  json::object o;
  o["ack"] = true;
  o["messageId"] = message_id;
  return json::serialize(o);
}

std::optional<std::string> utf8_error(std::string_view s) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    // Count the bytes that fit before the sequence breaks.
    std::size_t good = 1;
    for (; good < len && i + good < s.size(); ++good) {
      unsigned char b = byte(i + good);
      unsigned char l = good == 1 ? lo : 0x80;
      unsigned char h = good == 1 ? hi : 0xBF;
      if (b < l || b > h) {
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", good, i);
      }
    }
    if (good < len) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    i += len;
  }
  return std::nullopt;
}

}  // namespace zorvane::queue
