#include "core/time.h"

#include <date/date.h>
#include <fmt/format.h>

namespace zorvane {

namespace {

// Reads exactly count digits at pos. A short string or a non-digit clears ok, which is never set
// back to true, so several calls can share one check.
int digits(std::string_view s, std::size_t pos, std::size_t count, bool& ok) {
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') {
      ok = false;
      return 0;
    }
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

}  // namespace

std::string rfc3339_utc_seconds(std::chrono::system_clock::time_point when) {
  // Calendar arithmetic on the clock's own 64-bit count: time_t and gmtime_r end in 2038 on
  // 32-bit ARM.
  const auto secs = std::chrono::floor<std::chrono::seconds>(when);
  // floor, unlike a truncating cast, keeps the time of day non-negative before 1970: second -1
  // falls on day -1 at 23:59:59.
  const auto day = std::chrono::floor<date::days>(secs);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<std::chrono::seconds> tod{secs - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     tod.hours().count(), tod.minutes().count(), tod.seconds().count());
}

std::int64_t unix_micros(std::chrono::system_clock::time_point when) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(when).time_since_epoch().count();
}

std::optional<UnixInstant> parse_rfc3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM), "t"/"z" also accepted.
  bool ok = true;
  int year = digits(s, 0, 4, ok);
  int month = digits(s, 5, 2, ok);
  int day = digits(s, 8, 2, ok);
  int hour = digits(s, 11, 2, ok);
  int minute = digits(s, 14, 2, ok);
  int second = digits(s, 17, 2, ok);
  // The size test comes before the indexing. 20 is the shortest valid form: 19 characters of date
  // and time plus a one-letter zone.
  if (!ok || s.size() < 20 || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  if (s[10] != 'T' && s[10] != 't') return std::nullopt;
  // Second 60 admits a leap second; the sum below carries it, so 23:59:60 equals 00:00:00 of the
  // next day.
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                           date::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return std::nullopt;

  std::size_t pos = 19;
  std::int64_t nanos_part = 0;
  if (s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits beyond the nanosecond are dropped, not rounded.
      if (pos - start < 9) nanos_part = nanos_part * 10 + (s[pos] - '0');
      ++pos;
    }
    if (pos == start) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times, giving 500000000.
    for (std::size_t n = pos - start; n < 9; ++n) nanos_part *= 10;
  }
  if (pos >= s.size()) return std::nullopt;

  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int sign = s[pos] == '-' ? -1 : 1;
    int oh = digits(s, pos + 1, 2, ok);
    int om = digits(s, pos + 4, 2, ok);
    if (!ok || pos + 3 >= s.size() || s[pos + 3] != ':' || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_minutes = sign * (oh * 60 + om);
    // Steps over the six characters of an offset such as "+02:00"; anything left after the zone
    // fails the parse.
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  std::int64_t days = date::sys_days(ymd).time_since_epoch().count();
  // Local time minus its offset gives UTC: 12:00+02:00 is 43200 - 7200 = 36000 seconds into the
  // day, or 10:00Z.
  std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second -
                         static_cast<std::int64_t>(offset_minutes) * 60;
  return UnixInstant{seconds, nanos_part};
}

std::optional<std::int64_t> parse_rfc3339_micros(std::string_view text) {
  auto instant = parse_rfc3339(text);
  if (!instant) return std::nullopt;
  // The nanosecond part counts forward even before 1970: seconds -1 with 500000000 nanos gives
  // -500000.
  return instant->seconds * 1'000'000 + instant->nanos / 1000;
}

std::optional<std::int64_t> unix_nanos(const UnixInstant& instant) {
  std::int64_t scaled = 0;
  std::int64_t total = 0;
  // Signed 64-bit nanoseconds only reach the year 2262, so a parseable date such as one in 9999
  // yields nullopt instead of overflowing.
  if (__builtin_mul_overflow(instant.seconds, std::int64_t{1'000'000'000}, &scaled) ||
      __builtin_add_overflow(scaled, instant.nanos, &total)) {
    return std::nullopt;
  }
  return total;
}

std::optional<std::int64_t> line_position_nanos(std::string_view timestamp) {
  auto instant = parse_rfc3339(timestamp);
  auto nanos = instant ? unix_nanos(*instant) : std::nullopt;
  if (!nanos) return std::nullopt;
  if (timestamp.find('.') == std::string_view::npos &&
      timestamp.find(',') == std::string_view::npos)
    return *nanos - 1000;
  return nanos;
}

}  // namespace zorvane
