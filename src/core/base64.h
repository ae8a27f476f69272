#pragma once

#include <boost/system/result.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::base64 {

// RFC 4648 standard alphabet with "=" padding.
std::string encode(std::string_view bytes);

// Strict decoding: standard alphabet, length a multiple of 4, padding required.
// The error text names the first fault and its position.
using Result = boost::system::result<std::string, std::string>;
Result decode(std::string_view text);

}  // namespace zorvane::base64
