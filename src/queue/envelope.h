#pragma once

#include <boost/system/result.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::queue {

// One message frame of a consumer socket: the queue's id and the base64 payload.
struct MessageEnvelope {
  std::string message_id;
  std::string payload;

  // Both members present and strings; others ignored.
  static std::optional<MessageEnvelope> parse(std::string_view text);

  // The payload as UTF-8 text, or the failure text ("Message envelope base64 decode
  // error: ..." / "Could not convert decoded bytes to utf8: ...").
  boost::system::result<std::string, std::string> decode_payload() const;
};

// The tunnel reads the same two members under this name.
using PulsarConsumerMessage = MessageEnvelope;

// A string `messageId` member of a frame that is a JSON object, whatever else it holds.
std::optional<std::string> find_message_id(std::string_view text);

// {"ack":true,"messageId":"..."}, compact, in that order.
std::string ack_frame(std::string_view message_id);

// Nothing when `bytes` is valid UTF-8, else the conversion error's text.
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace zorvane::queue
