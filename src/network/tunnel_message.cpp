/*
 * Turns tunnel messages into JSON text and pulsar frames, and reads them back. An incoming frame
 * is parsed as JSON, its payload decoded from base64, and the result parsed again as a request or
 * response chosen by "type"; the first failure is returned as an error string. Outgoing messages
 * go through to_json and frame_around in one go, while ResponseFrameBuilder writes a response's
 * frame as its body arrives. Both ways share response_json_head and the kFrame constants, which
 * keeps their layouts alike. The builder needs its pieces in body order, then one finish.
 */
#include "network/tunnel_message.h"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "core/base64.h"
#include "core/json_read.h"

namespace zorvane::network {

namespace json = boost::json;

namespace {

using Result = boost::system::result<TunnelMessage, std::string>;

std::string missing(std::string_view name) {
  return fmt::format("missing member \"{}\"", name);
}
std::string wrong_type(std::string_view name, std::string_view expected) {
  return fmt::format("member \"{}\" is not {}", name, expected);
}

using boost::system::in_place_error;
using boost::system::in_place_value;

boost::system::result<std::string, std::string> required_string(const json::object& o,
                                                                std::string_view name) {
  auto* v = o.if_contains(name);
  // Value and error are both std::string here, so a bare return could not tell them apart; the
  // in_place tags do.
  if (v == nullptr) return {in_place_error, missing(name)};
  if (!v->is_string()) return {in_place_error, wrong_type(name, "a string")};
  return {in_place_value, std::string(v->get_string())};
}

// A string, null or absent: the last two mean no body.
boost::system::result<std::optional<std::string>, std::string> optional_body(
    const json::object& o) {
  auto* v = o.if_contains("body");
  if (v == nullptr || v->is_null()) return {in_place_value, std::nullopt};
  if (!v->is_string()) return {in_place_error, wrong_type("body", "a string or null")};
  return {in_place_value, std::string(v->get_string())};
}

boost::system::result<TunnelHeaders, std::string> required_headers(const json::object& o) {
  auto* v = o.if_contains("headers");
  if (v == nullptr) return missing("headers");
  if (!v->is_object()) return wrong_type("headers", "an object");
  TunnelHeaders headers;
  for (const auto& member : v->get_object()) {
    // One header with a value that is not a string rejects the whole message rather than being
    // dropped.
    if (!member.value().is_string()) {
      return fmt::format("header \"{}\" is not a string", std::string_view(member.key()));
    }
    headers.emplace_back(member.key(), member.value().get_string());
  }
  return headers;
}

// The members both variants end with.
template <typename Variant>
Result with_headers_and_body(const json::object& o, Variant r) {
  // Headers are checked before the body, so when both are wrong the error names the headers.
  auto headers = required_headers(o);
  if (!headers) return headers.error();
  r.headers = std::move(*headers);
  auto body = optional_body(o);
  if (!body) return body.error();
  r.body = std::move(*body);
  return TunnelMessage(std::move(r));
}

Result parse_request(const json::object& o) {
  TunnelRequest r;
  // The pointers aim into the local r, so r may be moved out only after the loop has filled it.
  // The table's order decides which bad member is reported: with guid and path both missing, the
  // error names guid.
  std::pair<const char*, std::string*> strings[] = {{"request_id", &r.request_id},
                                                    {"guid", &r.guid},
                                                    {"forward_url", &r.forward_url},
                                                    {"method", &r.method},
                                                    {"path", &r.path}};
  for (auto& [name, target] : strings) {
    auto s = required_string(o, name);
    if (!s) return s.error();
    *target = std::move(*s);
  }
  return with_headers_and_body(o, std::move(r));
}

Result parse_response(const json::object& o) {
  TunnelResponse r;
  auto id = required_string(o, "request_id");
  if (!id) return id.error();
  r.request_id = std::move(*id);
  auto* status = o.if_contains("status");
  if (status == nullptr) return missing("status");
  auto n = to_int64(*status);
  // Checked while still 64 bits wide, because the cast below would wrap: 70000 would become 4464.
  if (!n || *n < 0 || *n > 65535) return wrong_type("status", "an integer from 0 to 65535");
  r.status = static_cast<std::uint16_t>(*n);
  return with_headers_and_body(o, std::move(r));
}

// Gives the text as a JSON literal with its quotes and escapes, so a"b becomes "a\"b". Templates
// that insert it must not add quotes of their own.
std::string json_string(std::string_view text) {
  return json::serialize(json::string(json::string_view(text.data(), text.size())));
}

// A repeated name overwrites the value but keeps the first one's place: a=1, b=2, a=3 gives
// {"a":"3","b":"2"}.
json::object headers_object(const TunnelHeaders& headers) {
  json::object o;
  for (const auto& [name, value] : headers) o[name] = value;
  return o;
}

json::value body_value(const std::optional<std::string>& body) {
  if (!body) return nullptr;
  return json::string(*body);
}

// Everything of a response's JSON before the body's value: `{"type":...,"body":`.
std::string response_json_head(std::string_view request_id, std::uint16_t status,
                               const json::object& headers) {
  // fmt reads the doubled brace as one literal brace. The object is left open: the caller adds the
  // body's value and the closing brace.
  return fmt::format(R"({{"type":"response","request_id":{},"status":{},"headers":{},"body":)",
                     json_string(request_id), status, json::serialize(headers));
}

// Length with padding, rounded up to whole groups of three bytes: 3 bytes give 4 characters, 4
// bytes give 4 * (6 / 3) = 8, and 0 gives 0.
constexpr std::size_t base64_size(std::uint64_t n) {
  return 4 * ((n + 2) / 3);
}

// The payload sits between these quotes unescaped, since base64 has no character that JSON must
// escape. The context gets no quotes here because json_string brings them.
constexpr std::string_view kFramePayloadOpen = R"({"payload":")";
constexpr std::string_view kFrameContext = R"(","context":)";
constexpr std::string_view kFrameClose = "}";

std::string frame_around(std::string_view payload_b64, std::string_view context_json) {
  std::string frame;
  frame.reserve(kFramePayloadOpen.size() + payload_b64.size() + kFrameContext.size() +
                context_json.size() + kFrameClose.size());
  frame += kFramePayloadOpen;
  frame += payload_b64;
  frame += kFrameContext;
  frame += context_json;
  frame += kFrameClose;
  return frame;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

Result parse_tunnel_message(std::string_view text) {
  auto doc = parse_json_strict(text);
  if (!doc) return doc.error();
  if (!doc->is_object()) return std::string("the message is not a JSON object");
  const auto& o = doc->get_object();
  // Read before the other members, as it decides which of them are required.
  auto type = required_string(o, "type");
  if (!type) return type.error();
  if (*type == "request") return parse_request(o);
  if (*type == "response") return parse_response(o);
  return fmt::format("unknown message type \"{}\"", *type);
}

std::string to_json(const TunnelMessage& message) {
  json::object o;
  if (const auto* r = std::get_if<TunnelRequest>(&message)) {
    o["type"] = "request";
    o["request_id"] = r->request_id;
    o["guid"] = r->guid;
    o["forward_url"] = r->forward_url;
    o["method"] = r->method;
    o["path"] = r->path;
    o["headers"] = headers_object(r->headers);
    // A request without a body leaves the member out, while a response writes null; the parser
    // takes both as no body.
    if (r->body) o["body"] = *r->body;
    return json::serialize(o);
  }
  const auto& r = std::get<TunnelResponse>(message);
  // Joined from text rather than serialized as one object, so that it begins with the same bytes
  // as the builder, which has to stop right before the body.
  std::string text = response_json_head(r.request_id, r.status, headers_object(r.headers));
  text += json::serialize(body_value(r.body));
  text += '}';
  return text;
}

boost::system::result<UnwrappedFrame, std::string> unwrap_from_pulsar(std::string_view frame) {
  auto doc = parse_json_strict(frame);
  if (!doc) return doc.error();
  if (!doc->is_object()) return std::string("the frame is not a JSON object");
  auto payload = required_string(doc->get_object(), "payload");
  if (!payload) return payload.error();
  // Both members are checked before any decoding, so a frame without an id is refused even if its
  // payload is good.
  auto message_id = required_string(doc->get_object(), "messageId");
  if (!message_id) return message_id.error();
  auto bytes = base64::decode(*payload);
  if (!bytes) return bytes.error();
  auto message = parse_tunnel_message(*bytes);
  if (!message) return message.error();
  return UnwrappedFrame{std::move(*message), std::move(*message_id)};
}

std::string wrap_for_pulsar(const TunnelMessage& message, std::string_view context) {
  return frame_around(base64::encode(to_json(message)), json_string(context));
}

std::string tunnel_ack_frame(std::string_view message_id) {
  return fmt::format(R"({{"messageId":{}}})", json_string(message_id));
}

// ---------------------------------------------------------------------------------------

void ResponseFrameBuilder::Encoder::feed(std::string_view in, std::string& out) {
  // Without the cast, a char above 127 could be negative and its sign bits would spill over the
  // other bytes of the group.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  // Whole groups available, counting the bytes left over. With 1 byte pending and 6 new ones there
  // are 7 / 3 = 2 groups: the first takes 2 new bytes, the second 3, and 1 stays pending.
  const std::size_t groups = (npending_ + in.size()) / 3;
  if (groups == 0) {
    for (std::size_t k = 0; k < in.size(); ++k) pending_[npending_++] = byte(k);
    return;
  }
  // Written in place: one resize rather than a check per character.
  const std::size_t at = out.size();
  out.resize(at + 4 * groups);
  char* dst = out.data() + at;
  auto emit = [&dst](unsigned v) {
    dst[0] = kAlphabet[(v >> 18) & 63];
    dst[1] = kAlphabet[(v >> 12) & 63];
    dst[2] = kAlphabet[(v >> 6) & 63];
    dst[3] = kAlphabet[v & 63];
    dst += 4;
  };
  std::size_t i = 0;
  // Complete the group left over from the previous piece first.
  if (npending_ == 2) {
    // At least one whole group exists at this point, so the new bytes needed to fill up the
    // pending ones are there.
    emit((pending_[0] << 16) | (pending_[1] << 8) | byte(0));
    i = 1;
  } else if (npending_ == 1) {
    emit((pending_[0] << 16) | (byte(0) << 8) | byte(1));
    i = 2;
  }
  npending_ = 0;
  for (; i + 3 <= in.size(); i += 3) emit((byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2));
  // At most two bytes remain, which is all that pending_ can hold.
  for (; i < in.size(); ++i) pending_[npending_++] = byte(i);
}

// Pads what is left: one byte "M" becomes "TQ==", two bytes "Ma" become "TWE=". Padding ends the
// base64 text, so this may run only after the last feed.
void ResponseFrameBuilder::Encoder::finish(std::string& out) {
  if (npending_ == 0) return;
  unsigned v = pending_[0] << 16;
  if (npending_ == 2) v |= pending_[1] << 8;
  out += kAlphabet[(v >> 18) & 63];
  out += kAlphabet[(v >> 12) & 63];
  out += npending_ == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  out += '=';
  npending_ = 0;
}

ResponseFrameBuilder::ResponseFrameBuilder(std::string_view request_id, std::uint16_t status,
                                           const json::object& headers)
    : context_json_(json_string(request_id)) {
  std::string head = response_json_head(request_id, status, headers);
  // Must be set before frame_size is called, which counts from it.
  json_head_size_ = head.size();
  frame_.reserve(frame_size(0));
  frame_ += kFramePayloadOpen;
  feed_json(head);
}

std::size_t ResponseFrameBuilder::frame_size(std::uint64_t body_bytes) const {
  // `null}` for no body, else `"<base64>"}`.
  std::uint64_t json_size = json_head_size_ + (body_bytes == 0 ? 5 : base64_size(body_bytes) + 3);
  return kFramePayloadOpen.size() + base64_size(json_size) + kFrameContext.size() +
         context_json_.size() + kFrameClose.size();
}

void ResponseFrameBuilder::reserve_for(std::uint64_t body_bytes) {
  frame_.reserve(frame_size(body_bytes));
}

void ResponseFrameBuilder::feed_json(std::string_view text) {
  outer_.feed(text, frame_);
}

void ResponseFrameBuilder::append_body(std::string_view piece) {
  // An empty piece must not open the string: body_bytes_ == 0 stands for "no quote written yet",
  // and a body that stays empty ends as null.
  if (piece.empty()) return;
  if (body_bytes_ == 0) feed_json("\"");
  body_bytes_ += piece.size();
  // Holds just this piece's inner base64. Bytes short of a group wait in inner_, so pieces may be
  // cut anywhere without changing the result.
  scratch_.clear();
  inner_.feed(piece, scratch_);
  feed_json(scratch_);
}

std::string ResponseFrameBuilder::finish() {
  if (body_bytes_ == 0) {
    feed_json("null}");
  } else {
    scratch_.clear();
    // The inner padding belongs inside the JSON string, so it comes before the closing quote. The
    // outer encoder is finished later, once the last of the JSON has been fed to it.
    inner_.finish(scratch_);
    scratch_ += "\"}";
    feed_json(scratch_);
  }
  outer_.finish(frame_);
  frame_ += kFrameContext;
  frame_ += context_json_;
  frame_ += kFrameClose;
  // Gives the buffer away without a copy; the builder is used up after this.
  return std::move(frame_);
}

}  // namespace zorvane::network
