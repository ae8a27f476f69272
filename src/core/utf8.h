#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zorvane {

// What stands at one position of a byte string read as UTF-8.
struct Utf8Sequence {
  std::size_t length = 0;  // bytes of the valid sequence starting here; 0 when invalid
  std::size_t valid = 0;   // when invalid: the leading bytes that fit before it broke (>= 1)
  bool truncated = false;  // when invalid: the input ended inside the sequence
};

// Strict UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF). `i` < s.size().
Utf8Sequence utf8_sequence_at(std::string_view s, std::size_t i);

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace zorvane
