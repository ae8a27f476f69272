/*
 * Classifies the bytes at one position against strict UTF-8 and, moving forward with that
 * classifier, turns arbitrary bytes into valid UTF-8 text.
 */
#include "core/utf8.h"

namespace zorvane {

Utf8Sequence utf8_sequence_at(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return {1, 1, false};
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlongs
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0, 1, false};
  }
  for (std::size_t good = 1; good < len; ++good) {
    if (i + good >= s.size()) return {0, good, true};
    const unsigned char b = byte(i + good);
    // Only the second byte has a narrowed range: E0 80 stops here with `valid` 1, because after E0
    // it must be at least A0.
    if (b < (good == 1 ? lo : 0x80) || b > (good == 1 ? hi : 0xBF)) return {0, good, false};
  }
  return {len, len, false};
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t len = utf8_sequence_at(bytes, i).length;
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // One byte is skipped, not `valid` bytes, so E2 82 41 becomes two replacement characters and
      // then A.
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace zorvane
