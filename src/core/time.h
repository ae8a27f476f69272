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

// The position a log line's timestamp stands for, in nanoseconds since the epoch. An engine
// that stamps whole seconds (no fraction) gives every line of a second the same time, and the
// lines of that second not yet read would be taken as passed: such a stamp stands for just
// before its second, so that the second is read again rather than lost. None when malformed
// or out of range.
std::optional<std::int64_t> line_position_nanos(std::string_view timestamp);

// Nanoseconds as whole microseconds, rounded up, so that the instant itself is not after them.
inline std::int64_t micros_rounded_up(std::int64_t nanos) {
  return nanos / 1000 + (nanos % 1000 > 0 ? 1 : 0);
}

}  // namespace zorvane
