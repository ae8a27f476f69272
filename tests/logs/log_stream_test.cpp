// The pure pieces of log tailing: framing, positions, the request and line filtering.
#include "logs/log_stream.h"

#include <gtest/gtest.h>

#include "core/time.h"

namespace zorvane::logs {
namespace {

// Builds one frame as the decoder expects it: the source byte, three zero bytes, the payload
// length as four bytes with the highest first, then the payload. For 70000 bytes the length is
// 0x00011170, sent as 00 01 11 70.
std::string frame(char source, const std::string& data) {
  std::string out{source, 0, 0, 0};
  std::uint32_t n = static_cast<std::uint32_t>(data.size());
  out += static_cast<char>(n >> 24);
  out += static_cast<char>((n >> 16) & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
  return out + data;
}

TEST(MultiplexedDecoder, RecordsWhateverTheReadBoundaries) {
  std::string stream = frame(1, "2024-05-01T12:00:00.1Z out\n") + frame(2, "") +
                       frame(2, "2024-05-01T12:00:00.2Z err\n") + frame(0, "in") +
                       frame(7, std::string(70000, 'x'));
  // One byte at a time cuts inside every header, 3 drifts across header and payload edges, 8 is
  // exactly one header, and the last step feeds everything at once.
  for (std::size_t step : {std::size_t(1), std::size_t(3), std::size_t(8), stream.size()}) {
    MultiplexedDecoder decoder;
    std::vector<LogRecord> records;
    for (std::size_t i = 0; i < stream.size(); i += step) {
      decoder.feed(std::string_view(stream).substr(i, step), records);
    }
    ASSERT_EQ(records.size(), 5u) << step;
    EXPECT_EQ(records[0].source, LogRecord::Source::Stdout);
    EXPECT_EQ(records[0].data, "2024-05-01T12:00:00.1Z out\n");
    // A frame of length zero still gives a record, so empty payloads count towards the five.
    EXPECT_EQ(records[1].data, "");
    EXPECT_EQ(records[2].source, LogRecord::Source::Stderr);
    EXPECT_EQ(records[3].source, LogRecord::Source::Stdin);
    EXPECT_EQ(records[4].source, LogRecord::Source::Other);
    EXPECT_EQ(records[4].data.size(), 70000u);
    EXPECT_EQ(decoder.pending(), 0u);
  }
}

// A length near 2^32 is a frame still to come, never one that fits (where size_t is 32 bits,
// 8 + length would wrap to a few bytes).
TEST(MultiplexedDecoder, HugeLengthWaitsForItsBytes) {
  MultiplexedDecoder decoder;
  std::vector<LogRecord> records;
  const std::string head{1, 0, 0, 0, '\xff', '\xff', '\xff', '\xfc'};
  decoder.feed(head + "partial", records);
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(decoder.pending(), head.size() + 7);
}

TEST(LogsRequest, ExactQuery) {
  EXPECT_EQ(logs_target("abc", 0),
            "/containers/abc/logs?follow=true&stdout=true&stderr=true&since=0&until=0"
            "&timestamps=true&tail=");
  // A negative value goes into the query unchanged and is not clamped to zero.
  EXPECT_EQ(logs_target("abc", -60),
            "/containers/abc/logs?follow=true&stdout=true&stderr=true&since=-60&until=0"
            "&timestamps=true&tail=");
}

TEST(StoredPosition, ValueAndComparison) {
  EXPECT_EQ(position_value("1714564800123456"), 1714564800123456);
  EXPECT_EQ(position_value("-5"), -5);
  EXPECT_EQ(position_value("+7"), 7);
  // The whole text must be a number that fits 64 bits; otherwise the result is 0, the same as for
  // a stored zero.
  for (const char* bad : {"", "-", "12a", "1.5", " 1", "99999999999999999999"})
    EXPECT_EQ(position_value(bad), 0) << bad;

  const std::string pos = "1714564800000000";  // 2024-05-01T12:00:00Z
  struct Case {
    const char* timestamp;
    bool after;
  };
  // The position counts microseconds but timestamps carry nanoseconds, so the comparison must not
  // round to microseconds. 14:00 at +02:00 is 12:00 UTC, one nanosecond past the position.
  const Case cases[] = {
      {"2024-05-01T12:00:00Z", false},           // exactly at the position
      {"2024-05-01T12:00:00.000000001Z", true},  // one nanosecond later
      {"2024-05-01T12:00:00.000001Z", true},
      {"2024-05-01T11:59:59.999999999Z", false},
      {"2024-05-01T14:00:00.000000001+02:00", true},
      {"not-a-time", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_after_position(c.timestamp, pos), c.after) << c.timestamp;
  // An unreadable position lets no line through. Taken as 0, it would let this one pass.
  EXPECT_FALSE(is_after_position("2024-05-01T13:00:00Z", "soon"));
}

// The position a sent line leaves: a later follower skips that line but not the ones after
// it. An engine that stamps whole seconds gives the rest of the second the same stamp, so
// that second is read again (the sent line too) rather than taken as passed.
TEST(StoredPosition, ASentLineIsSkippedAndTheRestOfItsSecondIsNot) {
  struct Case {
    const char* sent;
    const char* next;  // printed after it
    bool next_taken;
    std::optional<std::int64_t> nanos;
  };
  const Case cases[] = {
      {"2024-05-01T12:00:05.123456789Z", "2024-05-01T12:00:05.123456789Z", false,
       1714564805'123456789},
      {"2024-05-01T12:00:05.123456789Z", "2024-05-01T12:00:05.1235Z", true, 1714564805'123456789},
      {"2024-05-01T12:00:05Z", "2024-05-01T12:00:05Z", true, 1714564804'999999000},
      {"2024-05-01T14:00:05+02:00", "2024-05-01T12:00:05Z", true, 1714564804'999999000},
      {"not-a-time", "2024-05-01T12:00:05Z", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    auto nanos = line_position_nanos(c.sent);
    EXPECT_EQ(nanos, c.nanos);
    if (!nanos) continue;
    const auto position = std::to_string(micros_rounded_up(*nanos));
    EXPECT_EQ(is_after_position(c.next, position), c.next_taken) << c.next;
  }
}

TEST(LogLine, SplitAtTheFirstSpace) {
  auto line = split_line("2024-05-01T12:00:00Z a b\n");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->timestamp, "2024-05-01T12:00:00Z");
  // Only the first space separates; later spaces and the newline stay in the message.
  EXPECT_EQ(line->message, "a b\n");
  EXPECT_FALSE(split_line("nospace\n"));
}

}  // namespace
}  // namespace zorvane::logs
