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

}  // namespace zorvane::base64
