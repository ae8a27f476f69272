/*
 * Reads the JSON frames of a consumer socket and writes the acknowledgement frames that name them.
 * Splitting a frame and decoding its payload are separate steps, so the message id is still at
 * hand when the payload turns out not to be base64 or UTF-8. Unusable frames give an empty
 * optional, and undecodable payloads give an error text.
 */
#include "queue/envelope.h"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "core/base64.h"
#include "core/utf8.h"

namespace zorvane::queue {

namespace json = boost::json;

namespace {

// The error code overload reports malformed text without throwing. Valid JSON that is not an
// object, such as [1], is turned down as well.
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

// Less strict than MessageEnvelope::parse: {"messageId":"7"} gives "7" here but nothing there,
// because the payload is missing.
std::optional<std::string> find_message_id(std::string_view text) {
  auto o = parse_object(text);
  if (!o) return std::nullopt;
  auto* id = o->if_contains("messageId");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  return std::string(id->get_string());
}

std::string ack_frame(std::string_view message_id) {
  json::object o;
  // Members are written in insertion order, so swapping these assignments would change the frame's
  // text.
  o["ack"] = true;
  o["messageId"] = message_id;
  return json::serialize(o);
}

std::optional<std::string> utf8_error(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto seq = utf8_sequence_at(s, i);
    // A zero length has to leave the loop, since i would no longer advance. The index counts
    // bytes: after "a" and a valid two-byte character, a bad sequence is reported at index 3.
    if (seq.length == 0) {
      if (seq.truncated) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", seq.valid, i);
    }
    i += seq.length;
  }
  return std::nullopt;
}

}  // namespace zorvane::queue
