/*
 * Checks the two directions of the timestamp code: text parsed to microseconds since the Unix
 * epoch, and a time point formatted as UTC text in whole seconds. The second test also parses its
 * expected texts, so both directions must agree on the same instants.
 */
#include "core/time.h"

#include <gtest/gtest.h>

#include <chrono>

namespace zorvane {
namespace {

TEST(Rfc3339Test, RejectsMalformedDateTimes) {
  // Nearly every entry spoils one detail of a valid text: a part left out, an offset without its
  // colon, a point with no digits, trailing characters, or a value out of range such as hour 24.
  const char* bad[] = {
      "",
      "2024-05-01",
      "2024-05-01T12:00Z",
      "2024-05-01T12:00:00",
      "2024-05-01T12:00:00+0200",
      "2024-05-01T12:00:00.Z",
      "2024-05-01T12:00:00Z ",
      "2024-05-01T12:00:00Zjunk",
      "2024-02-30T00:00:00Z",
      "2024-05-01T24:00:00Z",
      "2024-05-01T12:00:00+24:00",
      "2024-5-01T12:00:00Z",
      "2024-05-01X12:00:00Z",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(parse_rfc3339_micros(text).has_value()) << text;
  }
  // The leap day exists in 2024, while February 30 above is refused.
  EXPECT_EQ(parse_rfc3339_micros("2024-02-29T00:00:00Z"), 1709164800LL * 1'000'000);
}

// The log line's time on both sides of 2038-01-19T03:14:07Z, where a 32-bit time_t ends
// (32-bit ARM): formatting must not wrap to 1901 there.
TEST(Rfc3339Test, FormatsUtcSecondsOnBothSidesOf2038) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  // 2147483647 is 2^31 - 1, and the next case is one second later. 2100 is no leap year, so its
  // March 1 follows February 28.
  const struct {
    std::int64_t unix_seconds;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},          {1709210096, "2024-02-29T12:34:56Z"},
      {2147483647, "2038-01-19T03:14:07Z"}, {2147483648, "2038-01-19T03:14:08Z"},
      {4107542400, "2100-03-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    const system_clock::time_point when{seconds(c.unix_seconds)};
    EXPECT_EQ(rfc3339_utc_seconds(when), c.text) << c.unix_seconds;
    EXPECT_EQ(rfc3339_utc_seconds(when + std::chrono::milliseconds(999)), c.text)
        << "fractions are dropped, not rounded";
    EXPECT_EQ(parse_rfc3339_micros(c.text), c.unix_seconds * 1'000'000) << c.text;
  }
}

}  // namespace
}  // namespace zorvane
