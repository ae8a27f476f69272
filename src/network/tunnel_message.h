#pragma once

#include <boost/json/object.hpp>
#include <boost/system/result.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zorvane::network {

// A producer frame longer than this is not sent; a 502 reply goes instead.
inline constexpr std::size_t kProducerFrameLimit = 31'457'280;
// Producer frames longer than this are logged before they are written.
inline constexpr std::size_t kLargeFrameNotice = 1'000'000;

using TunnelHeaders = std::vector<std::pair<std::string, std::string>>;

// Cloud to agent: one HTTP request to perform.
struct TunnelRequest {
  std::string request_id;
  std::string guid;
  std::string forward_url;
  std::string method;
  std::string path;
  TunnelHeaders headers;
  std::optional<std::string> body;  // base64 as received; nothing: no body
  // From a consumer frame, instead of `body`: its bytes, decoded as the frame was read, or
  // (empty bytes) why its base64 does not decode.
  std::optional<std::string> body_bytes;
  std::string body_error;
  // Instead, when the memory budget had no room to decode it into: the body's size.
  std::optional<std::size_t> body_refused;

  bool operator==(const TunnelRequest&) const = default;
};

// Agent to cloud: the reply to one request.
struct TunnelResponse {
  std::string request_id;
  std::uint16_t status = 0;
  TunnelHeaders headers;            // a later value of a name replaces an earlier one
  std::optional<std::string> body;  // base64; nothing: null

  bool operator==(const TunnelResponse&) const = default;
};

using TunnelMessage = std::variant<TunnelRequest, TunnelResponse>;

// Strict: a missing required member, a member named twice, a member of the wrong type or
// an unknown "type" make the message unreadable (the error says why). Unknown members are
// ignored.
boost::system::result<TunnelMessage, std::string> parse_tunnel_message(std::string_view text);

// Compact JSON, "type" first and the other members in their documented order.
std::string to_json(const TunnelMessage& message);

struct UnwrappedFrame {
  TunnelMessage message;
  std::string message_id;
};

// A consumer frame: its JSON, then the base64 payload, then the message inside, read in
// one pass: the payload is decoded and read as it is reached, and a request's body decoded
// into `body_bytes` (a response's body is encoded again), so that only the frame and the
// body's bytes are ever held.
boost::system::result<UnwrappedFrame, std::string> unwrap_from_pulsar(std::string_view frame);
// The same, letting the frame's text go as soon as it is read (a request frame can be tens
// of megabytes).
// Without `decode_body`, a request's body is only measured (body_refused).
boost::system::result<UnwrappedFrame, std::string> unwrap_consuming(std::string&& frame,
                                                                    bool decode_body = true);

// Most bytes of a request body in a consumer frame of `frame_size` characters (base64
// twice).
inline std::size_t body_bound(std::size_t frame_size) {
  return frame_size / 16 * 9 + 16;
}

// {"payload":"<base64 of the message JSON>","context":"<context>"}.
std::string wrap_for_pulsar(const TunnelMessage& message, std::string_view context);

// `text` as a JSON string, quotes included, escaped as Boost.JSON's serializer does.
void append_json_string(std::string& out, std::string_view text);
// The headers as a compact JSON object; a later value of a name replaces the earlier one
// in the earlier one's place.
std::string headers_json(const TunnelHeaders& headers);

// {"messageId":"<id>"}: the tunnel's acknowledgement of a consumer frame.
std::string tunnel_ack_frame(std::string_view message_id);

// Builds the producer frame of a "response" while its body arrives, encoding each piece
// at once (base64 inside base64), so that a reply needs about the frame's size in memory
// rather than several times the body's. The result equals wrap_for_pulsar of the same
// response with the request id as context.
class ResponseFrameBuilder {
 public:
  ResponseFrameBuilder(std::string_view request_id, std::uint16_t status,
                       const boost::json::object& headers);
  // `headers_json`: the headers object's JSON text (headers_json()).
  ResponseFrameBuilder(std::string_view request_id, std::uint16_t status,
                       std::string_view headers_json);

  // The exact length of the finished frame for a body of `body_bytes` bytes.
  std::size_t frame_size(std::uint64_t body_bytes) const;
  std::uint64_t body_bytes() const { return body_bytes_; }

  void reserve_for(std::uint64_t body_bytes);
  void append_body(std::string_view piece);
  std::string finish();

 private:
  // Standard base64 with padding, fed piece by piece.
  class Encoder {
   public:
    void feed(std::string_view in, std::string& out);
    void finish(std::string& out);

   private:
    unsigned char pending_[2] = {0, 0};
    std::size_t npending_ = 0;
  };

  void feed_json(std::string_view text);

  std::string context_json_;
  std::size_t json_head_size_ = 0;  // up to and including `"body":`
  std::string frame_;
  Encoder outer_;  // of the message JSON, into the frame
  Encoder inner_;  // of the body, into the message JSON
  std::string scratch_;
  std::uint64_t body_bytes_ = 0;
};

}  // namespace zorvane::network
