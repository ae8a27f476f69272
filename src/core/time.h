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

// An instant as whole seconds since the Unix epoch and the nanoseconds after them (0-999999999).
struct UnixInstant {
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;
};

// RFC 3339 date-time with offset ("Z" or ±hh:mm, "T"/"t", fractions; digits beyond the
// nanosecond dropped); none when malformed.
std::optional<UnixInstant> parse_rfc3339(std::string_view text);

// Nanoseconds since the epoch; none when they do not fit in 64 signed bits.
std::optional<std::int64_t> unix_nanos(const UnixInstant& instant);

// RFC 3339 date-time with offset ("Z" or ±hh:mm, "T"/"t", fractions to nanoseconds) as
// microseconds since the Unix epoch, sub-microsecond digits dropped; none when malformed.
std::optional<std::int64_t> parse_rfc3339_micros(std::string_view text);

}  // namespace zorvane
