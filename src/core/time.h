#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane {

// "2024-05-01T12:34:56Z": UTC, whole seconds (the log line's time).
std::string rfc3339_utc_seconds(std::chrono::system_clock::time_point when);

// Microseconds since the Unix epoch, sub-microsecond part dropped.
std::int64_t unix_micros(std::chrono::system_clock::time_point when);

// RFC 3339 date-time with offset ("Z" or ±hh:mm, "T"/"t", fractions to nanoseconds) as
// microseconds since the Unix epoch, sub-microsecond digits dropped; none when malformed.
std::optional<std::int64_t> parse_rfc3339_micros(std::string_view text);

}  // namespace zorvane
