#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// WebSocket framing as bytes in, frames out and back: no sockets, so that every case of the
// wire format can be tested on its own and the session stays a mapping from frames to state.
namespace zorvane::devcloud::ws {

enum class Opcode : std::uint8_t {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xA,
};

struct Frame {
  bool fin = true;
  Opcode opcode = Opcode::text;
  // The masking key the frame carried (clients mask, servers do not); encode() applies it.
  std::optional<std::array<std::uint8_t, 4>> mask = std::nullopt;
  std::string payload;  // always unmasked

  bool operator==(const Frame&) const = default;
};

struct FrameLimits {
  // Nothing the agent sends comes near this (its tunnel messages stop at 64 MiB before the
  // queue's base64 and envelope); it only stops a peer from announcing a frame that would be
  // buffered without end.
  std::uint64_t max_payload = 256 * 1024 * 1024;
};

enum class FrameError {
  reserved_bits,       // RSV1-3 set: no extension was negotiated
  reserved_opcode,     // 0x3-0x7, 0xB-0xF
  control_too_long,    // a close, ping or pong payload over 125 bytes
  control_fragmented,  // a close, ping or pong without FIN
  bad_length,          // a 64-bit length with its top bit set
  oversized,           // over FrameLimits::max_payload
};

std::string_view to_string(FrameError error);

struct Decoded {
  // The complete frames at the front of the bytes, in order (up to a bad one).
  std::vector<Frame> frames;
  // Bytes those frames took; the rest is the start of a frame still arriving (or the bad one).
  std::size_t used = 0;
  // The first frame after `frames` cannot be read; nothing after it can be either.
  std::optional<FrameError> error;
};

// A frame is judged as soon as its header has arrived, before its payload.
Decoded decode(std::string_view bytes, const FrameLimits& limits = {});

// The frame on the wire, with the shortest length form; masked only when it carries a key.
std::string encode(const Frame& frame);

}  // namespace zorvane::devcloud::ws
