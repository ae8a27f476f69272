#include "core/base64.h"

#include <fmt/format.h>

#include <array>

namespace zorvane::base64 {

namespace {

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

std::string invalid_symbol(unsigned char c, std::size_t at) {
  return fmt::format("Invalid symbol {}, offset {}", static_cast<int>(c), at);
}

using End = boost::system::result<char*, std::string>;

// The last group, at offset `at` of the text, which alone may carry padding; writes its 1
// to 3 bytes at `out`.
End decode_last(const unsigned char* g, std::size_t at, char* out) {
  int v[4];
  int pad = 0;
  for (std::size_t j = 0; j < 4; ++j) {
    const unsigned char c = g[j];
    if (c == '=' && j >= 2) {
      // Padding only at the end of the last group, and nothing but padding after it.
      if (j == 2 && g[3] != '=')
        return End(boost::system::in_place_error,
                   fmt::format("Invalid padding at offset {}", at + j));
      v[j] = 0;
      ++pad;
      continue;
    }
    if (pad > 0 || kTable[c] < 0)
      return End(boost::system::in_place_error, invalid_symbol(c, at + j));
    v[j] = kTable[c];
  }
  unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
  // The bits that padding cuts off must be zero: one text per byte string.
  if ((pad == 2 && (n & 0xffff) != 0) || (pad == 1 && (n & 0xff) != 0)) {
    return End(boost::system::in_place_error,
               fmt::format("Invalid trailing bits at offset {}", at));
  }
  *out++ = static_cast<char>((n >> 16) & 0xff);
  if (pad < 2) *out++ = static_cast<char>((n >> 8) & 0xff);
  if (pad < 1) *out++ = static_cast<char>(n & 0xff);
  return End(boost::system::in_place_value, out);
}

}  // namespace

Result decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  Decoder decoder;
  decoder.feed(text, out);
  if (!decoder.finish(out)) return Result(boost::system::in_place_error, decoder.error());
  return Result(boost::system::in_place_value, std::move(out));
}

void Decoder::fail(std::string error) {
  failed_ = true;
  error_ = std::move(error);
}

bool Decoder::middle(const unsigned char* in, std::size_t offset, char* o) {
  const int a = kTable[in[0]], b = kTable[in[1]], c = kTable[in[2]], d = kTable[in[3]];
  if ((a | b | c | d) < 0) {
    std::size_t j = 0;
    while (kTable[in[j]] >= 0) ++j;
    fail(invalid_symbol(in[j], offset + j));
    return false;
  }
  const unsigned n = (unsigned(a) << 18) | (unsigned(b) << 12) | (unsigned(c) << 6) | unsigned(d);
  o[0] = static_cast<char>(n >> 16);
  o[1] = static_cast<char>((n >> 8) & 0xff);
  o[2] = static_cast<char>(n & 0xff);
  return true;
}

void Decoder::feed(std::string_view piece, std::string& out) {
  const std::size_t base = fed_;  // offset of piece[0] in the whole text
  fed_ += piece.size();
  if (failed_) return;
  const auto* in = reinterpret_cast<const unsigned char*>(piece.data());
  const std::size_t n = piece.size();
  const std::size_t at = out.size();
  // Room for every group this piece completes, the one held before included.
  out.resize(at + 3 * ((npending_ + n) / 4 + 1));
  char* o = out.data() + at;
  // A newer whole group makes the held one a middle group.
  auto hold = [&](const unsigned char* group, std::size_t offset) {
    if (has_held_) {
      if (!middle(held_, held_offset_, o)) return false;
      o += 3;
    }
    std::copy(group, group + 4, held_);
    held_offset_ = offset;
    has_held_ = true;
    return true;
  };
  std::size_t i = 0;
  bool ok = true;
  if (npending_ > 0) {
    while (npending_ < 4 && i < n) pending_[npending_++] = in[i++];
    if (npending_ == 4) {
      npending_ = 0;
      ok = hold(pending_, base + i - 4);
    }
  }
  if (ok && i + 4 <= n) {
    // Every whole group of the piece but its newest is a middle one.
    const std::size_t newest = i + ((n - i) / 4 - 1) * 4;
    if (has_held_) {
      ok = middle(held_, held_offset_, o);
      o += 3;
      has_held_ = false;
    }
    for (; ok && i < newest; i += 4, o += 3) ok = middle(in + i, base + i, o);
    if (ok) {
      ok = hold(in + newest, base + newest);
      i = newest + 4;
    }
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  if (!ok) return;
  for (; i < n; ++i) pending_[npending_++] = in[i];
}

bool Decoder::finish(std::string& out) {
  if (fed_ % 4 != 0) {
    fail(fmt::format("Invalid input length {}: padding is required", fed_));
    return false;
  }
  if (failed_) return false;
  if (!has_held_) return true;
  const std::size_t at = out.size();
  out.resize(at + 3);
  auto end = decode_last(held_, held_offset_, out.data() + at);
  has_held_ = false;
  if (!end) {
    fail(end.error());
    return false;
  }
  out.resize(static_cast<std::size_t>(*end - out.data()));
  return true;
}

}  // namespace zorvane::base64
