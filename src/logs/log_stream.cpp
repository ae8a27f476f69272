#include "logs/log_stream.h"

#include <fmt/format.h>

#include <charconv>

#include "core/time.h"

namespace zorvane::logs {

void MultiplexedDecoder::feed(std::string_view bytes, std::vector<LogRecord>& out) {
  buffer_.append(bytes.data(), bytes.size());
  for (;;) {
    std::size_t available = buffer_.size() - offset_;
    if (available < 8) break;
    const auto* head = reinterpret_cast<const unsigned char*>(buffer_.data() + offset_);
    std::size_t length = (std::size_t(head[4]) << 24) | (std::size_t(head[5]) << 16) |
                         (std::size_t(head[6]) << 8) | std::size_t(head[7]);
    // Not `8 + length`: that wraps where size_t is 32 bits.
    if (length > available - 8) break;
    LogRecord record;
    record.source =
        head[0] <= 2 ? static_cast<LogRecord::Source>(head[0]) : LogRecord::Source::Other;
    record.data.assign(buffer_.data() + offset_ + 8, length);
    out.push_back(std::move(record));
    offset_ += 8 + length;
  }
  // Drop what was consumed once it outweighs what is left.
  if (offset_ > 0 && offset_ >= buffer_.size() / 2) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
}

std::string logs_target(std::string_view program_id, std::int64_t since) {
  return fmt::format(
      "/containers/{}/logs?follow=true&stdout=true&stderr=true&since={}&until=0&timestamps=true"
      "&tail=",
      program_id, since);
}

namespace {
// Decimal digits with an optional sign, the whole text.
std::optional<std::int64_t> parse_integer(std::string_view text) {
  // from_chars accepts a minus sign but no plus.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text == "-") return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Rejects overflow and trailing text such as "12x".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}
}  // namespace

std::int64_t position_value(std::string_view position) {
  return parse_integer(position).value_or(0);
}

std::optional<LogLine> split_line(std::string_view text) {
  auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  return LogLine{std::string(text.substr(0, space)), std::string(text.substr(space + 1))};
}

bool is_after_position(std::string_view timestamp, std::string_view position) {
  auto instant = parse_rfc3339(timestamp);
  auto micros = parse_integer(position);
  if (!instant || !micros) return false;
  // Compared as whole microseconds and the rest, so that no product can overflow.
  std::int64_t line_micros = instant->seconds * 1'000'000 + instant->nanos / 1000;
  if (line_micros != *micros) return line_micros > *micros;
  // Position 1500000 against 1.5000004 s: the microseconds tie, and the remaining 400 ns make the
  // line later.
  return instant->nanos % 1000 > 0;
}

}  // namespace zorvane::logs
