#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::logs {

// One record of a container's log stream.
struct LogRecord {
  enum class Source { Stdin = 0, Stdout = 1, Stderr = 2, Other = 3 };
  Source source = Source::Stdout;
  std::string data;
};

// Splits the engine's multiplexed log stream (8-byte headers: source, three zero bytes, a
// big-endian 32-bit length) into records, whatever the read boundaries.
class MultiplexedDecoder {
 public:
  // Appends the records completed by `bytes`.
  void feed(std::string_view bytes, std::vector<LogRecord>& out);
  // Bytes held for a record not yet complete.
  std::size_t pending() const { return buffer_.size() - offset_; }

 private:
  std::string buffer_;
  std::size_t offset_ = 0;
};

// The logs request target for one program.
std::string logs_target(std::string_view program_id, std::int64_t since);

// The value of a stored position: decimal digits with an optional leading sign; anything
// else counts as 0.
std::int64_t position_value(std::string_view position);

// A line split at its first space; none without a space.
struct LogLine {
  std::string timestamp;
  std::string message;
};
std::optional<LogLine> split_line(std::string_view text);

// Whether a line stamped `timestamp` lies strictly after the stored position (decimal
// microseconds); false when either does not parse.
bool is_after_position(std::string_view timestamp, std::string_view position);

}  // namespace zorvane::logs
