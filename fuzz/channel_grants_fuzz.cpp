// The cloud's reply to the channel grants request.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "channels/channel_api.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)zorvane::channels::parse_channel_grants(body);
  return 0;
}
