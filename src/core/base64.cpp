/*
 * Converts between bytes and base64 text, taking three bytes or four symbols at a time through a
 * 24-bit number. Encoding reads the alphabet directly, while decoding uses a reverse table derived
 * from it at compile time, so the two cannot disagree. Decoding stops at the first fault and
 * returns no partial output.
 */
#include "core/base64.h"

#include <fmt/format.h>

#include <array>

namespace zorvane::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte value to its 6-bit number, or to -1 outside the alphabet; 'A' gives 0 and '/'
// gives 63. '=' is also -1, so padding needs its own test.
constexpr std::array<int, 256> make_table() {
  std::array<int, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 symbols.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts keep bytes above 127 from sign-extending into the other bits. "Man" gives
    // 0x4D616E, which splits into 19, 22, 5 and 46, or "TWFu".
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // A single byte fills two symbols, the second ending in four zero bits: "M" becomes "TQ==".
  if (rest == 1) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result decode(std::string_view text) {
  // Empty text passes this test, skips the loop and decodes to an empty string.
  if (text.size() % 4 != 0) {
    return Result(boost::system::in_place_error,
                  fmt::format("Invalid input length {}: padding is required", text.size()));
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=' && last && j >= 2) {
        // Padding only at the end of the last group, and nothing but padding after it.
        if (j == 2 && text[i + 3] != '=')
          return Result(boost::system::in_place_error,
                        fmt::format("Invalid padding at offset {}", i + j));
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || kTable[static_cast<unsigned char>(c)] < 0) {
        return Result(boost::system::in_place_error,
                      fmt::format("Invalid symbol {}, offset {}",
                                  static_cast<int>(static_cast<unsigned char>(c)), i + j));
      }
      v[j] = kTable[static_cast<unsigned char>(c)];
    }
    unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // The bits that padding cuts off must be zero: one text per byte string.
    if ((pad == 2 && (n & 0xffff) != 0) || (pad == 1 && (n & 0xff) != 0)) {
      // "TR==" ends here: its R is 17, whose lowest bit would be lost, and it would otherwise
      // decode to the same byte as "TQ==".
      return Result(boost::system::in_place_error,
                    fmt::format("Invalid trailing bits at offset {}", i));
    }
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return Result(boost::system::in_place_value, std::move(out));
}

}  // namespace zorvane::base64
