// A log positions file as found on disk. What reads must write back to the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "positions/log_positions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zorvane::positions::LogPositions;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto positions = LogPositions::from_json(text);
  if (positions) {
    auto again = LogPositions::from_json(positions->to_json());
    if (!again || again->to_json() != positions->to_json()) __builtin_trap();
  }
  return 0;
}
