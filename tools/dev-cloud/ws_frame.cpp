/*
 * Turns a byte buffer into WebSocket frames and frames back into bytes, keeping no state between
 * calls. decode() peels frames off the front by running decode_one() on what is left, until that
 * reports an error or a frame that has not fully arrived. A partial frame is parsed again from its
 * first byte, so the caller must pass the bytes past `used` again with the new ones appended.
 * Payloads are unmasked on the way in and masked on the way out, so a Frame holds plain bytes
 * either way.
 */
#include "dev-cloud/ws_frame.h"

namespace zorvane::devcloud::ws {

namespace {

constexpr std::size_t kMaxControlPayload = 125;

bool is_control(std::uint8_t opcode) {
  return (opcode & 0x8) != 0;
}

bool is_known(std::uint8_t opcode) {
  switch (static_cast<Opcode>(opcode)) {
    case Opcode::continuation:
    case Opcode::text:
    case Opcode::binary:
    case Opcode::close:
    case Opcode::ping:
    case Opcode::pong:
      return true;
  }
  return false;
}

std::uint8_t byte_at(std::string_view bytes, std::size_t i) {
  // Goes through an unsigned type because char may be signed: 0x81 would otherwise widen to a
  // negative number and spoil the shifts that build a length.
  return static_cast<std::uint8_t>(bytes[i]);
}

// One frame at the front of `bytes`: the frame and its size on the wire, nullopt while
// incomplete, or the reason it can never be read.
struct One {
  std::optional<Frame> frame;
  std::size_t size = 0;
  std::optional<FrameError> error;
};

One refused(FrameError error) {
  One one;
  one.error = error;
  return one;
}

One decode_one(std::string_view bytes, const FrameLimits& limits) {
  // An empty One, with neither frame nor error, means "wait for more"; it also ends decode()'s
  // loop once the input is used up.
  if (bytes.size() < 2) return {};
  const std::uint8_t b0 = byte_at(bytes, 0);
  const std::uint8_t b1 = byte_at(bytes, 1);
  const bool fin = (b0 & 0x80) != 0;
  const std::uint8_t opcode = b0 & 0x0F;
  if ((b0 & 0x70) != 0) return refused(FrameError::reserved_bits);
  if (!is_known(opcode)) return refused(FrameError::reserved_opcode);
  if (is_control(opcode) && !fin) return refused(FrameError::control_fragmented);
  // 126 and 127 announce a longer length, so any of them is already too long.
  if (is_control(opcode) && (b1 & 0x7F) > kMaxControlPayload)
    return refused(FrameError::control_too_long);

  std::uint64_t length = b1 & 0x7F;
  std::size_t pos = 2;
  if (length == 126) {
    if (bytes.size() < 4) return {};
    // Big-endian: bytes 0x01 0x00 give 256.
    length = (std::uint64_t{byte_at(bytes, 2)} << 8) | byte_at(bytes, 3);
    pos = 4;
  } else if (length == 127) {
    if (bytes.size() < 10) return {};
    length = 0;
    for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte_at(bytes, i);
    if ((length >> 63) != 0) return refused(FrameError::bad_length);
    pos = 10;
  }
  // Comes before the wait for the payload, so the header alone is enough to refuse; a length equal
  // to the limit passes.
  if (length > limits.max_payload) return refused(FrameError::oversized);

  Frame frame;
  frame.fin = fin;
  frame.opcode = static_cast<Opcode>(opcode);
  if ((b1 & 0x80) != 0) {
    if (bytes.size() < pos + 4) return {};
    frame.mask = {byte_at(bytes, pos), byte_at(bytes, pos + 1), byte_at(bytes, pos + 2),
                  byte_at(bytes, pos + 3)};
    pos += 4;
  }
  // Compared this way round so that a length near the size type's end cannot wrap.
  if (bytes.size() - pos < length) return {};
  frame.payload.assign(bytes.substr(pos, static_cast<std::size_t>(length)));
  // XOR undoes itself, and the key stays in the frame, so encode() masks the payload with the same
  // key again.
  if (frame.mask) {
    for (std::size_t i = 0; i < frame.payload.size(); ++i)
      frame.payload[i] = static_cast<char>(frame.payload[i] ^ (*frame.mask)[i % 4]);
  }
  One one;
  one.frame = std::move(frame);
  one.size = pos + static_cast<std::size_t>(length);
  return one;
}

}  // namespace

std::string_view to_string(FrameError error) {
  switch (error) {
    case FrameError::reserved_bits:
      return "reserved bits set";
    case FrameError::reserved_opcode:
      return "reserved opcode";
    case FrameError::control_too_long:
      return "control frame over 125 bytes";
    case FrameError::control_fragmented:
      return "fragmented control frame";
    case FrameError::bad_length:
      return "64-bit length with the top bit set";
    case FrameError::oversized:
      return "frame over the size limit";
  }
  return "unknown frame error";
}

Decoded decode(std::string_view bytes, const FrameLimits& limits) {
  Decoded out;
  for (;;) {
    One one = decode_one(bytes.substr(out.used), limits);
    if (one.error) {
      // Frames read earlier are kept, and `used` stops at the first byte of the bad one.
      out.error = one.error;
      break;
    }
    if (!one.frame) break;
    out.frames.push_back(std::move(*one.frame));
    out.used += one.size;
  }
  return out;
}

std::string encode(const Frame& frame) {
  std::string out;
  // 14 is the longest header: 2 bytes, 8 of extended length and 4 of key.
  out.reserve(frame.payload.size() + 14);
  out.push_back(
      static_cast<char>((frame.fin ? 0x80 : 0x00) | static_cast<std::uint8_t>(frame.opcode)));
  const std::uint8_t mask_bit = frame.mask ? 0x80 : 0x00;
  const std::uint64_t n = frame.payload.size();
  // 126 and 127 are markers, so a 126-byte payload already needs the 16-bit form: 126, 0x00, 0x7E.
  if (n < 126) {
    out.push_back(static_cast<char>(mask_bit | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  }
  if (!frame.mask) {
    out.append(frame.payload);
    return out;
  }
  for (std::uint8_t k : *frame.mask) out.push_back(static_cast<char>(k));
  for (std::size_t i = 0; i < frame.payload.size(); ++i)
    out.push_back(static_cast<char>(frame.payload[i] ^ (*frame.mask)[i % 4]));
  return out;
}

}  // namespace zorvane::devcloud::ws
