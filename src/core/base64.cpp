#include "core/base64.h"

#include <fmt/format.h>

#include <array>

namespace zorvane::base64 {

namespace {

constexpr std::array<int, 256> make_table() {
  std::array<int, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

std::string encode(std::string_view bytes) {
  // Written in place: one allocation, no check per character.
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  char* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  auto emit = [&o](unsigned v) { o = put_group(v, o); };
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) emit((in[i] << 16) | (in[i + 1] << 8) | in[i + 2]);
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    emit(in[i] << 16);
    o[-2] = o[-1] = '=';
  } else if (rest == 2) {
    emit((in[i] << 16) | (in[i + 1] << 8));
    o[-1] = '=';
  }
  return out;
}

namespace {

std::string invalid_symbol(std::string_view text, std::size_t at) {
  return fmt::format("Invalid symbol {}, offset {}",
                     static_cast<int>(static_cast<unsigned char>(text[at])), at);
}

using End = boost::system::result<char*, std::string>;

// The last group, which alone may carry padding; writes its 1 to 3 bytes at `out`.
End decode_last(std::string_view text, std::size_t i, char* out) {
  int v[4];
  int pad = 0;
  for (std::size_t j = 0; j < 4; ++j) {
    char c = text[i + j];
    if (c == '=' && j >= 2) {
      // Padding only at the end of the last group, and nothing but padding after it.
      if (j == 2 && text[i + 3] != '=')
        return End(boost::system::in_place_error,
                   fmt::format("Invalid padding at offset {}", i + j));
      v[j] = 0;
      ++pad;
      continue;
    }
    if (pad > 0 || kTable[static_cast<unsigned char>(c)] < 0)
      return End(boost::system::in_place_error, invalid_symbol(text, i + j));
    v[j] = kTable[static_cast<unsigned char>(c)];
  }
  unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
  // The bits that padding cuts off must be zero: one text per byte string.
  if ((pad == 2 && (n & 0xffff) != 0) || (pad == 1 && (n & 0xff) != 0)) {
    return End(boost::system::in_place_error, fmt::format("Invalid trailing bits at offset {}", i));
  }
  *out++ = static_cast<char>((n >> 16) & 0xff);
  if (pad < 2) *out++ = static_cast<char>((n >> 8) & 0xff);
  if (pad < 1) *out++ = static_cast<char>(n & 0xff);
  return End(boost::system::in_place_value, out);
}

}  // namespace

Result decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return Result(boost::system::in_place_error,
                  fmt::format("Invalid input length {}: padding is required", text.size()));
  }
  if (text.empty()) return Result(boost::system::in_place_value, std::string());
  // Written in place into a string of the largest size, cut to what the padding leaves.
  std::string out(text.size() / 4 * 3, '\0');
  char* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t last = text.size() - 4;
  for (std::size_t i = 0; i < last; i += 4) {
    const int a = kTable[in[i]], b = kTable[in[i + 1]], c = kTable[in[i + 2]],
              d = kTable[in[i + 3]];
    if ((a | b | c | d) < 0) {
      std::size_t j = 0;
      while (kTable[in[i + j]] >= 0) ++j;
      return Result(boost::system::in_place_error, invalid_symbol(text, i + j));
    }
    const unsigned n = (unsigned(a) << 18) | (unsigned(b) << 12) | (unsigned(c) << 6) | unsigned(d);
    o[0] = static_cast<char>(n >> 16);
    o[1] = static_cast<char>((n >> 8) & 0xff);
    o[2] = static_cast<char>(n & 0xff);
    o += 3;
  }
  auto end = decode_last(text, last, o);
  if (!end) return Result(boost::system::in_place_error, end.error());
  out.resize(static_cast<std::size_t>(*end - out.data()));
  return Result(boost::system::in_place_value, std::move(out));
}

}  // namespace zorvane::base64
