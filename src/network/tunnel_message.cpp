#include "network/tunnel_message.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <set>

#include "core/base64.h"
#include "core/json_read.h"

namespace zorvane::network {

namespace json = boost::json;
using boost::system::error_code;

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

// One value of an object member, as the tunnel's messages use them.
struct FlatValue {
  enum class Kind { String, Null, Integer, Other } kind = Kind::Other;
  std::string text;         // String
  std::int64_t number = 0;  // Integer
};

using FlatMembers = std::vector<std::pair<std::string, FlatValue>>;

// Takes the text of one string member piece by piece as it is read, instead of its value.
class StringSink {
 public:
  virtual ~StringSink() = default;
  virtual void part(std::string_view piece) = 0;
};

FlatValue* find(FlatMembers& members, std::string_view name) {
  for (auto& [key, value] : members)
    if (key == name) return &value;
  return nullptr;
}

// The members of a JSON object read in one pass, without building a document: the object's
// own members, and those of the one member named `nested` when that is an object. A member
// named twice in any object, at any depth, fails the read, as a syntax error would.
class FlatReader {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // The object's member named `streamed`, when a string, goes to `sink` (its value is then
  // an empty string).
  explicit FlatReader(std::string_view nested, std::string_view streamed = {},
                      StringSink* sink = nullptr)
      : nested_name_(nested), streamed_name_(streamed), sink_(sink) {}

  FlatMembers members;
  std::optional<FlatMembers> nested;  // set when the nested member is an object
  std::optional<std::string> duplicate;
  bool not_object = false;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code& ec) { return open(false, ec); }
  bool on_array_end(std::size_t, error_code&) { return close(); }
  bool on_object_begin(error_code& ec) { return open(true, ec); }
  bool on_object_end(std::size_t, error_code&) { return close(); }
  bool on_string_part(json::string_view s, std::size_t, error_code& ec) {
    if (!top_level(ec)) return false;
    if (streaming()) {
      sink_->part(std::string_view(s.data(), s.size()));
    } else if (capturing()) {
      text_.append(s.data(), s.size());
    }
    return true;
  }
  bool on_string(json::string_view s, std::size_t, error_code& ec) {
    if (!top_level(ec)) return false;
    if (streaming()) {
      sink_->part(std::string_view(s.data(), s.size()));
      value(FlatValue{FlatValue::Kind::String, {}, 0});
    } else if (capturing()) {
      text_.append(s.data(), s.size());
      value(FlatValue{FlatValue::Kind::String, std::move(text_), 0});
      text_.clear();
    }
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, error_code& ec) {
    key_.append(s.data(), s.size());
    auto& frame = stack_.back();
    if (!frame.keys.insert(key_).second) {
      duplicate = key_;
      ec = json::error::syntax;
      return false;
    }
    if (capturing_depth()) current_key_ = key_;
    key_.clear();
    return true;
  }
  bool on_number_part(json::string_view, error_code& ec) { return top_level(ec); }
  bool on_int64(std::int64_t i, json::string_view, error_code& ec) {
    if (!top_level(ec)) return false;
    value(FlatValue{FlatValue::Kind::Integer, {}, i});
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, error_code& ec) {
    if (!top_level(ec)) return false;
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
      value(FlatValue{FlatValue::Kind::Integer, {}, static_cast<std::int64_t>(u)});
    } else {
      value(FlatValue{});
    }
    return true;
  }
  bool on_double(double, json::string_view, error_code& ec) {
    if (!top_level(ec)) return false;
    value(FlatValue{});
    return true;
  }
  bool on_bool(bool, error_code& ec) {
    if (!top_level(ec)) return false;
    value(FlatValue{});
    return true;
  }
  bool on_null(error_code& ec) {
    if (!top_level(ec)) return false;
    value(FlatValue{FlatValue::Kind::Null, {}, 0});
    return true;
  }
  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }

 private:
  struct Frame {
    bool object = false;
    std::set<std::string, std::less<>> keys;
  };

  // A scalar or array as the whole document: not an object.
  bool top_level(error_code& ec) {
    if (!stack_.empty()) return true;
    not_object = true;
    ec = json::error::syntax;
    return false;
  }
  bool open(bool object, error_code& ec) {
    if (stack_.empty() && !object) return top_level(ec);
    // An object or array as a member's value: Other, or the nested object itself.
    if (stack_.size() == 1) {
      const bool is_nested = object && !nested_name_.empty() && current_key_ == nested_name_;
      value(FlatValue{});
      if (is_nested) {
        nested.emplace();
        in_nested_ = true;
      }
    } else if (stack_.size() == 2 && in_nested_) {
      value(FlatValue{});
    }
    stack_.push_back(Frame{object, {}});
    return true;
  }
  bool close() {
    stack_.pop_back();
    if (stack_.size() == 1) in_nested_ = false;
    return true;
  }
  // The values kept: the members of the object and of the nested object.
  bool capturing_depth() const { return stack_.size() == 1 || (stack_.size() == 2 && in_nested_); }
  bool capturing() const { return capturing_depth() && stack_.back().object; }
  bool streaming() const {
    return sink_ != nullptr && stack_.size() == 1 && stack_.back().object &&
           current_key_ == streamed_name_;
  }
  void value(FlatValue v) {
    if (!capturing()) return;
    auto& into = stack_.size() == 1 ? members : *nested;
    into.emplace_back(std::move(current_key_), std::move(v));
    current_key_.clear();
  }

  std::string_view nested_name_;
  std::string_view streamed_name_;
  StringSink* sink_ = nullptr;
  std::vector<Frame> stack_;
  bool in_nested_ = false;
  std::string key_, current_key_, text_;
};

struct Flat {
  FlatMembers members;
  std::optional<FlatMembers> nested;
};

using FlatResult = boost::system::result<Flat, std::string>;

// What a read that ended with `ec` gave (a fault of the handler's first).
FlatResult flat_of(FlatReader& h, error_code ec, std::string_view what) {
  if (h.duplicate) return fmt::format("duplicate member \"{}\"", *h.duplicate);
  if (h.not_object) return fmt::format("the {} is not a JSON object", what);
  if (ec) return ec.message();
  return Flat{std::move(h.members), std::move(h.nested)};
}

FlatResult read_flat(std::string_view text, std::string_view nested, std::string_view what,
                     std::string_view streamed = {}, StringSink* sink = nullptr) {
  json::basic_parser<FlatReader> parser{json::parse_options{}, nested, streamed, sink};
  error_code ec;
  const std::size_t read = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && read != text.size()) ec = json::error::extra_data;
  return flat_of(parser.handler(), ec, what);
}

boost::system::result<std::string, std::string> required_string(FlatMembers& o,
                                                                std::string_view name) {
  auto* v = find(o, name);
  if (v == nullptr) return {in_place_error, missing(name)};
  if (v->kind != FlatValue::Kind::String) return {in_place_error, wrong_type(name, "a string")};
  return {in_place_value, std::move(v->text)};
}

// A string, null or absent: the last two mean no body.
boost::system::result<std::optional<std::string>, std::string> optional_body(FlatMembers& o) {
  auto* v = find(o, "body");
  if (v == nullptr || v->kind == FlatValue::Kind::Null) return {in_place_value, std::nullopt};
  if (v->kind != FlatValue::Kind::String) {
    return {in_place_error, wrong_type("body", "a string or null")};
  }
  return {in_place_value, std::move(v->text)};
}

boost::system::result<TunnelHeaders, std::string> required_headers(Flat& flat) {
  if (find(flat.members, "headers") == nullptr) return missing("headers");
  if (!flat.nested) return wrong_type("headers", "an object");
  TunnelHeaders headers;
  headers.reserve(flat.nested->size());
  for (auto& [name, value] : *flat.nested) {
    if (value.kind != FlatValue::Kind::String) {
      return fmt::format("header \"{}\" is not a string", name);
    }
    headers.emplace_back(std::move(name), std::move(value.text));
  }
  return headers;
}

// The members both variants end with.
template <typename Variant>
Result with_headers_and_body(Flat& flat, Variant r) {
  auto headers = required_headers(flat);
  if (!headers) return headers.error();
  r.headers = std::move(*headers);
  auto body = optional_body(flat.members);
  if (!body) return body.error();
  r.body = std::move(*body);
  return TunnelMessage(std::move(r));
}

Result parse_request(Flat& flat) {
  TunnelRequest r;
  std::pair<const char*, std::string*> strings[] = {{"request_id", &r.request_id},
                                                    {"guid", &r.guid},
                                                    {"forward_url", &r.forward_url},
                                                    {"method", &r.method},
                                                    {"path", &r.path}};
  for (auto& [name, target] : strings) {
    auto s = required_string(flat.members, name);
    if (!s) return s.error();
    *target = std::move(*s);
  }
  return with_headers_and_body(flat, std::move(r));
}

Result parse_response(Flat& flat) {
  TunnelResponse r;
  auto id = required_string(flat.members, "request_id");
  if (!id) return id.error();
  r.request_id = std::move(*id);
  auto* status = find(flat.members, "status");
  if (status == nullptr) return missing("status");
  if (status->kind != FlatValue::Kind::Integer || status->number < 0 || status->number > 65535)
    return wrong_type("status", "an integer from 0 to 65535");
  r.status = static_cast<std::uint16_t>(status->number);
  return with_headers_and_body(flat, std::move(r));
}

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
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
                               std::string_view headers_json) {
  std::string head;
  head.reserve(64 + request_id.size() + headers_json.size());
  head += R"({"type":"response","request_id":)";
  append_json_string(head, request_id);
  head += R"(,"status":)";
  head += std::to_string(status);
  head += R"(,"headers":)";
  head += headers_json;
  head += R"(,"body":)";
  return head;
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

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    out += '\\';
    switch (c) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '\b':
        out += 'b';
        break;
      case '\t':
        out += 't';
        break;
      case '\n':
        out += 'n';
        break;
      case '\f':
        out += 'f';
        break;
      case '\r':
        out += 'r';
        break;
      default:
        out += "u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

std::string headers_json(const TunnelHeaders& headers) {
  // A later value of a name replaces the earlier one in the earlier one's place.
  std::vector<std::pair<std::string_view, std::string_view>> kept;
  kept.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    auto same =
        std::find_if(kept.begin(), kept.end(), [&](const auto& k) { return k.first == name; });
    if (same != kept.end()) {
      same->second = value;
    } else {
      kept.emplace_back(name, value);
    }
  }
  std::string out = "{";
  for (const auto& [name, value] : kept) {
    if (out.size() > 1) out += ',';
    append_json_string(out, name);
    out += ':';
    append_json_string(out, value);
  }
  out += '}';
  return out;
}

namespace {

Result message_of(Flat& flat) {
  auto type = required_string(flat.members, "type");
  if (!type) return type.error();
  if (*type == "request") return parse_request(flat);
  if (*type == "response") return parse_response(flat);
  return fmt::format("unknown message type \"{}\"", *type);
}

}  // namespace

Result parse_tunnel_message(std::string_view text) {
  auto flat = read_flat(text, "headers", "message");
  if (!flat) return flat.error();
  return message_of(*flat);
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
    if (r->body) o["body"] = *r->body;
    return json::serialize(o);
  }
  const auto& r = std::get<TunnelResponse>(message);
  std::string text = response_json_head(r.request_id, r.status, headers_json(r.headers));
  text += json::serialize(body_value(r.body));
  text += '}';
  return text;
}

namespace {

bool all_json_space(std::string_view text) {
  return text.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

// A body's base64, decoded as it is read, into a string that never grows: `most` bounds
// its bytes.
class BodyDecoder final : public StringSink {
 public:
  // `most` 0: the body is measured, not decoded.
  explicit BodyDecoder(std::size_t most) : most_(most) {}
  void part(std::string_view piece) override {
    if (piece.empty()) return;
    if (most_ == 0) {
      chars_ += piece.size();
      for (char c : piece.substr(piece.size() - std::min<std::size_t>(piece.size(), 2))) {
        tail2_[0] = tail2_[1];
        tail2_[1] = c;
      }
      return;
    }
    if (bytes_.capacity() < most_) bytes_.reserve(most_);
    decoder_.feed(piece, bytes_);
  }
  bool measured_only() const { return most_ == 0; }
  // The size of a body measured only: what its text decodes to, if it decodes.
  std::size_t measured() const {
    const std::size_t padding = tail2_[1] != '=' ? 0 : tail2_[0] == '=' ? 2 : 1;
    const std::size_t whole = chars_ / 4 * 3;
    return whole >= padding ? whole - padding : 0;
  }
  // The bytes, or (false) why they do not decode.
  bool finish() {
    const bool ok = decoder_.finish(bytes_);
    // A bound far above the body (a frame of other members) is not kept with it.
    if (bytes_.capacity() - bytes_.size() > 64 * 1024) bytes_.shrink_to_fit();
    return ok;
  }
  std::string take() { return std::move(bytes_); }
  const std::string& error() const { return decoder_.error(); }

 private:
  const std::size_t most_;
  base64::Decoder decoder_;
  std::string bytes_;
  std::size_t chars_ = 0;   // measured only
  char tail2_[2] = {0, 0};  // its last two characters
};

// The payload's base64, decoded as it is read a step at a time, and the message read on
// from those bytes, its body into `body`: the message's text is never held whole.
class PayloadReader final : public StringSink {
 public:
  static constexpr std::size_t kStep = 64 * 1024;

  // Without `decode_body`, the body is only measured. A frame within one step is decoded
  // whole and its message read in one go (the common small request, at less cost).
  PayloadReader(std::size_t frame_size, bool decode_body)
      : body_(decode_body ? body_bound(frame_size) : 0),
        parser_(json::parse_options{}, "headers", "body", &body_),
        stepwise_(frame_size > kStep) {}

  void part(std::string_view piece) override {
    if (!stepwise_) {
      decoder_.feed(piece, scratch_);
      return;
    }
    for (std::size_t at = 0; at < piece.size(); at += kStep) {
      scratch_.clear();
      decoder_.feed(piece.substr(at, kStep), scratch_);
      read(scratch_);
    }
  }

  // The message's members once the frame is read; a fault of the payload's base64 first.
  FlatResult finish() {
    if (stepwise_) scratch_.clear();
    if (!decoder_.finish(scratch_)) return decoder_.error();
    if (!stepwise_) {
      const std::size_t n = parser_.write_some(false, scratch_.data(), scratch_.size(), ec_);
      if (!ec_ && n != scratch_.size()) ec_ = json::error::extra_data;
      return flat_of(parser_.handler(), ec_, "message");
    }
    read(scratch_);
    if (!ec_ && !parser_.done()) parser_.write_some(false, "", 0, ec_);
    return flat_of(parser_.handler(), ec_, "message");
  }
  BodyDecoder& body() { return body_; }

 private:
  void read(std::string_view bytes) {
    if (ec_ || bytes.empty()) return;
    if (parser_.done()) {
      if (!all_json_space(bytes)) ec_ = json::error::extra_data;
      return;
    }
    const std::size_t n = parser_.write_some(true, bytes.data(), bytes.size(), ec_);
    if (!ec_ && n != bytes.size() && !all_json_space(bytes.substr(n)))
      ec_ = json::error::extra_data;
  }

  BodyDecoder body_;
  json::basic_parser<FlatReader> parser_;
  const bool stepwise_;
  base64::Decoder decoder_;
  std::string scratch_;
  error_code ec_;
};

// `owned`, when given, holds `frame` and is let go as soon as the frame is read.
boost::system::result<UnwrappedFrame, std::string> unwrap(std::string_view frame,
                                                          std::string* owned, bool decode_body) {
  PayloadReader payload(frame.size(), decode_body);
  auto flat = read_flat(frame, {}, "frame", "payload", &payload);
  if (owned != nullptr) std::string().swap(*owned);
  if (!flat) return flat.error();
  auto text = required_string(flat->members, "payload");
  if (!text) return text.error();
  auto message_id = required_string(flat->members, "messageId");
  if (!message_id) return message_id.error();
  auto inner = payload.finish();
  if (!inner) return inner.error();
  auto message = message_of(*inner);
  if (!message) return message.error();
  // A body read is a string whose text went to the decoder.
  auto& body = payload.body();
  if (auto* request = std::get_if<TunnelRequest>(&*message)) {
    if (request->body) {
      request->body.reset();
      if (body.measured_only()) {
        request->body_refused = body.measured();
      } else if (body.finish()) {
        request->body_bytes = body.take();
      } else {
        request->body_bytes.emplace();
        request->body_error = body.error();
      }
    }
  } else if (auto& reply = std::get<TunnelResponse>(*message); reply.body) {
    reply.body.reset();
    if (!body.measured_only() && body.finish()) reply.body = base64::encode(body.take());
  }
  return UnwrappedFrame{std::move(*message), std::move(*message_id)};
}

}  // namespace

boost::system::result<UnwrappedFrame, std::string> unwrap_from_pulsar(std::string_view frame) {
  return unwrap(frame, nullptr, true);
}

boost::system::result<UnwrappedFrame, std::string> unwrap_consuming(std::string&& frame,
                                                                    bool decode_body) {
  return unwrap(frame, &frame, decode_body);
}

std::string wrap_for_pulsar(const TunnelMessage& message, std::string_view context) {
  return frame_around(base64::encode(to_json(message)), json_string(context));
}

std::string tunnel_ack_frame(std::string_view message_id) {
  return fmt::format(R"({{"messageId":{}}})", json_string(message_id));
}

// ---------------------------------------------------------------------------------------

void ResponseFrameBuilder::Encoder::feed(std::string_view in, std::string& out) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  const std::size_t groups = (npending_ + in.size()) / 3;
  if (groups == 0) {
    for (std::size_t k = 0; k < in.size(); ++k) pending_[npending_++] = byte(k);
    return;
  }
  // Written in place: one resize rather than a check per character.
  const std::size_t at = out.size();
  out.resize(at + 4 * groups);
  char* dst = out.data() + at;
  auto emit = [&dst](unsigned v) { dst = base64::put_group(v, dst); };
  std::size_t i = 0;
  // Complete the group left over from the previous piece first.
  if (npending_ == 2) {
    emit((pending_[0] << 16) | (pending_[1] << 8) | byte(0));
    i = 1;
  } else if (npending_ == 1) {
    emit((pending_[0] << 16) | (byte(0) << 8) | byte(1));
    i = 2;
  }
  npending_ = 0;
  for (; i + 3 <= in.size(); i += 3) emit((byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2));
  for (; i < in.size(); ++i) pending_[npending_++] = byte(i);
}

void ResponseFrameBuilder::Encoder::finish(std::string& out) {
  if (npending_ == 0) return;
  unsigned v = pending_[0] << 16;
  if (npending_ == 2) v |= pending_[1] << 8;
  out += base64::kAlphabet[(v >> 18) & 63];
  out += base64::kAlphabet[(v >> 12) & 63];
  out += npending_ == 2 ? base64::kAlphabet[(v >> 6) & 63] : '=';
  out += '=';
  npending_ = 0;
}

ResponseFrameBuilder::ResponseFrameBuilder(std::string_view request_id, std::uint16_t status,
                                           const json::object& headers)
    : ResponseFrameBuilder(request_id, status, std::string_view(json::serialize(headers))) {}

ResponseFrameBuilder::ResponseFrameBuilder(std::string_view request_id, std::uint16_t status,
                                           std::string_view headers_json)
    : context_json_(json_string(request_id)) {
  std::string head = response_json_head(request_id, status, headers_json);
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
