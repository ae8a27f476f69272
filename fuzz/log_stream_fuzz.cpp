// A container's log stream: multiplexed frames cut at any read boundary, then each line's
// timestamp against a stored position.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"
#include "logs/log_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorvane::logs;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The same bytes fed whole and in pieces give the same records.
  MultiplexedDecoder whole, pieces;
  std::vector<LogRecord> a, b;
  whole.feed(bytes, a);
  std::size_t step = size == 0 ? 1 : (data[0] % 7) + 1;
  for (std::size_t i = 0; i < size; i += step) pieces.feed(bytes.substr(i, step), b);
  if (a.size() != b.size() || whole.pending() != pieces.pending()) __builtin_trap();
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].data != b[i].data || a[i].source != b[i].source) __builtin_trap();
  }

  if (auto line = split_line(bytes)) {
    (void)zorvane::parse_rfc3339(line->timestamp);
    (void)zorvane::parse_rfc3339_micros(line->timestamp);
    (void)is_after_position(line->timestamp, line->message);
    (void)position_value(line->message);
  }
  return 0;
}
