/*
 * Checks the WebSocket frame decoder and encoder against byte strings written out by hand, and
 * against each other on longer streams. decode reads a buffer from its start and returns the whole
 * frames, the number of bytes they took and an optional error; encode turns one frame into bytes.
 * A Frame carries its payload unmasked next to the masking key, so expected frames are written in
 * plain text even where the wire bytes are masked.
 */
#include "dev-cloud/ws_frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace zorvane::devcloud::ws {

// How a failed comparison shows a frame (found by the test framework next to the type).
void PrintTo(const Frame& f, std::ostream* os) {
  *os << "{fin " << f.fin << ", opcode " << static_cast<int>(f.opcode) << ", masked "
      << f.mask.has_value() << ", " << f.payload.size() << " bytes}";
}

namespace {

// "81 02 48 69" -> the four bytes.
std::string hex(std::string_view text) {
  // Reading into an unsigned makes the stream parse numbers rather than single characters. The
  // spaces matter: "0348" would be one number, cut to its low byte. The loop ends at the end of
  // the text or at the first token that is not hex.
  std::string out;
  std::istringstream in{std::string(text)};
  for (unsigned b = 0; in >> std::hex >> b;) out.push_back(static_cast<char>(b));
  return out;
}

// The defaults give a final, unmasked frame. The payload is passed in plain form even with a mask,
// since encode applies the key.
Frame make(Opcode opcode, std::string payload, bool fin = true,
           std::optional<std::array<std::uint8_t, 4>> mask = std::nullopt) {
  Frame f;
  f.fin = fin;
  f.opcode = opcode;
  f.mask = mask;
  f.payload = std::move(payload);
  return f;
}

// The key is XORed over the payload and starts again after four bytes: 'H' 0x48 ^ 0x37 gives 0x7f,
// and the fifth byte of "Hello", 'o' 0x6f, meets 0x37 again and gives 0x58.
constexpr std::array<std::uint8_t, 4> kKey{0x37, 0xfa, 0x21, 0x3d};

// The bytes must end on a frame boundary, as the test expects all of them to be used.
struct DecodeCase {
  const char* name;
  std::string bytes;
  std::vector<Frame> frames;
};

// Frames written out byte by byte as the protocol lays them down, not by our encoder.
TEST(WsFrameDecode, ReadsEachLayoutOfTheWireFormat) {
  const std::string k256(256, 'b');
  const std::string k64k(65536, 'c');
  // The second byte holds the mask bit and a 7-bit length: 0x85 is masked, 5 bytes. The values 7e
  // and 7f announce a big-endian length in the next two or eight bytes, so 7e 01 00 means 256.
  // Fragments come back as separate frames and are not joined.
  const DecodeCase cases[] = {
      {"unmasked text", hex("81 02 48 69"), {make(Opcode::text, "Hi")}},
      {"masked text",
       hex("81 85 37 fa 21 3d 7f 9f 4d 51 58"),
       {make(Opcode::text, "Hello", true, kKey)}},
      {"empty text", hex("81 00"), {make(Opcode::text, "")}},
      {"16-bit length", hex("82 7e 01 00") + k256, {make(Opcode::binary, k256)}},
      {"64-bit length", hex("82 7f 00 00 00 00 00 01 00 00") + k64k, {make(Opcode::binary, k64k)}},
      {"fragments, two frames in one buffer",
       hex("01 03 48 65 6c 80 02 6c 6f"),
       {make(Opcode::text, "Hel", false), make(Opcode::continuation, "lo")}},
      {"ping, masked pong, close",
       hex("89 02 70 31 8a 82 37 fa 21 3d 47 cb 88 02 03 e8"),
       {make(Opcode::ping, "p1"), make(Opcode::pong, "p1", true, kKey),
        make(Opcode::close, hex("03 e8"))}},
      {"control frame of 125 bytes",
       hex("89 7d") + std::string(125, 'x'),
       {make(Opcode::ping, std::string(125, 'x'))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d = decode(c.bytes);
    EXPECT_FALSE(d.error);
    EXPECT_EQ(d.frames, c.frames);
    EXPECT_EQ(d.used, c.bytes.size());
  }
}

// Bytes arrive in any pieces: a prefix gives exactly the frames it holds whole, and `used`
// stops where the incomplete one begins.
TEST(WsFrameDecode, AStreamCutAtEveryByteGivesOnlyTheWholeFrames) {
  // The ping sits between the two parts of a fragmented message, as the protocol allows for
  // control frames. Encoded, the frames take 11, 308, 2, 134 and 11 bytes.
  const std::vector<Frame> frames = {
      make(Opcode::text, "Hello", true, kKey),
      make(Opcode::binary, std::string(300, 'z'), false, kKey),  // 16-bit length, masked
      make(Opcode::ping, ""),
      make(Opcode::continuation, std::string(130, 'y')),  // 16-bit length, unmasked
      make(Opcode::close, hex("03 e8") + "bye", true, kKey),
  };
  std::string stream;
  std::vector<std::size_t> ends;
  for (const auto& f : frames) {
    stream += encode(f);
    ends.push_back(stream.size());
  }
  // Both ends count: cut 0 is an empty buffer and the last cut is the full stream. The frames end
  // at 11, 319, 321, 455 and 466, so a cut at 320 must give two frames and a `used` of 319.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    Decoded d = decode(std::string_view(stream).substr(0, cut));
    std::size_t whole = 0;
    while (whole < ends.size() && ends[whole] <= cut) ++whole;
    ASSERT_FALSE(d.error) << "cut at " << cut;
    ASSERT_EQ(d.frames.size(), whole) << "cut at " << cut;
    ASSERT_EQ(d.used, whole == 0 ? 0 : ends[whole - 1]) << "cut at " << cut;
    for (std::size_t i = 0; i < whole; ++i) ASSERT_EQ(d.frames[i], frames[i]) << "cut at " << cut;
  }
}

TEST(WsFrameDecode, AFrameWithA64BitLengthWaitsForItsLastByte) {
  const std::string payload(70000, 'q');
  const std::string bytes = encode(make(Opcode::binary, payload, true, kKey));
  // The header is 14 bytes: 2 fixed, 8 of length, 4 of key. The cuts stop before the length, one
  // byte short of it, right after it, one byte short of the key, after the whole header, and one
  // byte short of the payload.
  for (std::size_t cut : {std::size_t{2}, std::size_t{9}, std::size_t{10}, std::size_t{13},
                          std::size_t{14}, bytes.size() - 1}) {
    Decoded d = decode(std::string_view(bytes).substr(0, cut));
    EXPECT_FALSE(d.error) << cut;
    EXPECT_TRUE(d.frames.empty()) << cut;
    EXPECT_EQ(d.used, 0u) << cut;
  }
  Decoded d = decode(bytes);
  ASSERT_EQ(d.frames.size(), 1u);
  EXPECT_EQ(d.frames[0].payload, payload);
}

struct ErrorCase {
  const char* name;
  std::string bytes;
  FrameError error;
};

// Each is refused as soon as its header shows it, without waiting for a payload.
TEST(WsFrameDecode, RefusesFramesThatCannotBeRead) {
  FrameLimits small;
  small.max_payload = 1000;
  // The first byte is FIN 0x80, the RSV bits 0x40, 0x20 and 0x10, then the opcode, so c1 is a
  // final text frame with RSV1 set. Control frames with 7e or 7f fail on two bytes, before the
  // longer length arrives. A length with the top bit set is bad_length although it also exceeds
  // the limit of 1000; 03 e9 is 1001, one too many.
  const ErrorCase cases[] = {
      {"RSV1", hex("c1 00"), FrameError::reserved_bits},
      {"RSV2", hex("a1 00"), FrameError::reserved_bits},
      {"RSV3", hex("91 80 00 00 00 00"), FrameError::reserved_bits},
      {"opcode 3", hex("83 00"), FrameError::reserved_opcode},
      {"opcode 0xB", hex("8b 00"), FrameError::reserved_opcode},
      {"ping without FIN", hex("09 00"), FrameError::control_fragmented},
      {"close without FIN", hex("08 02 03 e8"), FrameError::control_fragmented},
      {"ping of 126 bytes", hex("89 7e"), FrameError::control_too_long},
      {"pong with a 64-bit length", hex("8a ff"), FrameError::control_too_long},
      {"64-bit length with the top bit", hex("82 7f 80 00 00 00 00 00 00 00"),
       FrameError::bad_length},
      {"over the limit, 16-bit length", hex("82 7e 03 e9"), FrameError::oversized},
      {"over the limit, 64-bit length", hex("82 ff 00 00 00 00 00 01 00 00"),
       FrameError::oversized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d = decode(c.bytes, small);
    EXPECT_EQ(d.error, c.error);
    EXPECT_TRUE(d.frames.empty());
    // The refused frame's bytes are not counted as used.
    EXPECT_EQ(d.used, 0u);
  }
}

TEST(WsFrameDecode, TheLimitItselfIsAllowedAndTheDefaultStopsAHugeAnnouncement) {
  FrameLimits small;
  small.max_payload = 1000;
  EXPECT_FALSE(decode(hex("82 7e 03 e8"), small).error);  // 1000: waits for the payload
  // 4 GiB announced: refused from the header alone under the default limit.
  EXPECT_EQ(decode(hex("82 7f 00 00 00 01 00 00 00 00")).error, FrameError::oversized);
}

TEST(WsFrameDecode, FramesBeforeABadOneAreKept) {
  // The good frames take 4 and 8 bytes, hence 12 used. Decoding stops at c1 00, so the valid empty
  // frame after it is not returned.
  Decoded d = decode(hex("81 02 48 69 81 82 37 fa 21 3d 7f 93 c1 00 81 00"));
  ASSERT_EQ(d.frames.size(), 2u);
  EXPECT_EQ(d.frames[0], make(Opcode::text, "Hi"));
  EXPECT_EQ(d.frames[1], make(Opcode::text, "Hi", true, kKey));
  EXPECT_EQ(d.used, 12u);
  EXPECT_EQ(d.error, FrameError::reserved_bits);
}

struct EncodeCase {
  std::size_t size;
  std::string header;
};

// The shortest length form at each boundary; server frames carry no mask.
TEST(WsFrameEncode, WritesTheShortestLengthFormUnmasked) {
  // 125 is the last size that fits the 7-bit field, because 126 and 127 there mark the longer
  // forms; 65535 is the last that fits in two bytes.
  const EncodeCase cases[] = {
      {0, hex("82 00")},
      {125, hex("82 7d")},
      {126, hex("82 7e 00 7e")},
      {65535, hex("82 7e ff ff")},
      {65536, hex("82 7f 00 00 00 00 00 01 00 00")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string payload(c.size, 'p');
    EXPECT_EQ(encode(make(Opcode::binary, payload)), c.header + payload);
  }
}

TEST(WsFrameEncode, WritesFinOpcodeAndAppliesTheMask) {
  EXPECT_EQ(encode(make(Opcode::text, "Hel", false)), hex("01 03 48 65 6c"));
  EXPECT_EQ(encode(make(Opcode::close, hex("03 e8"))), hex("88 02 03 e8"));
  // The same bytes as the masked case of the decode test, so both directions are held to one
  // layout.
  EXPECT_EQ(encode(make(Opcode::text, "Hello", true, kKey)),
            hex("81 85 37 fa 21 3d 7f 9f 4d 51 58"));
}

}  // namespace
}  // namespace zorvane::devcloud::ws
