#pragma once

#include <boost/system/result.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::base64 {

inline constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The four characters of the 24 bits in `v`, written at `out`; returns the end.
inline char* put_group(unsigned v, char* out) {
  out[0] = kAlphabet[(v >> 18) & 63];
  out[1] = kAlphabet[(v >> 12) & 63];
  out[2] = kAlphabet[(v >> 6) & 63];
  out[3] = kAlphabet[v & 63];
  return out + 4;
}

// RFC 4648 standard alphabet with "=" padding.
std::string encode(std::string_view bytes);

// Strict decoding: standard alphabet, length a multiple of 4, padding required.
// The error text names the first fault and its position.
using Result = boost::system::result<std::string, std::string>;
Result decode(std::string_view text);

// decode() fed piece by piece: the same bytes, and the same fault, as decoding the pieces
// joined, without holding the text. A fault ends the output; the rest is only counted.
class Decoder {
 public:
  // Appends the bytes of the groups that `piece` completes to `out`.
  void feed(std::string_view piece, std::string& out);
  // The end of the text: appends the last group's bytes; false on a fault (see error()).
  bool finish(std::string& out);
  const std::string& error() const { return error_; }
  bool failed() const { return failed_; }

 private:
  void fail(std::string error);
  // Decodes a group known not to be the last; false on a fault.
  bool middle(const unsigned char* group, std::size_t offset, char* out);

  unsigned char pending_[4] = {};  // of the group being filled
  std::size_t npending_ = 0;
  unsigned char held_[4] = {};  // the latest whole group: the last one, unless more follows
  std::size_t held_offset_ = 0;
  bool has_held_ = false;
  std::size_t fed_ = 0;  // characters so far
  bool failed_ = false;
  std::string error_;
};

}  // namespace zorvane::base64
