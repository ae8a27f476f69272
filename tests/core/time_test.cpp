#include "core/time.h"

#include <gtest/gtest.h>

namespace zorvane {
namespace {

TEST(Rfc3339Test, RejectsMalformedDateTimes) {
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
  EXPECT_EQ(parse_rfc3339_micros("2024-02-29T00:00:00Z"), 1709164800LL * 1'000'000);
}

}  // namespace
}  // namespace zorvane
