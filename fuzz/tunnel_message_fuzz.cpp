// Tunnel frames from the queue and the messages inside them. What parses must write back
// to JSON that parses to the same message.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "network/tunnel_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorvane::network;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto message = parse_tunnel_message(text)) {
    auto again = parse_tunnel_message(to_json(*message));
    if (!again || !(*again == *message)) __builtin_trap();
    auto frame = unwrap_from_pulsar(wrap_for_pulsar(*message, "ctx"));
    (void)frame;
  }
  (void)unwrap_from_pulsar(text);
  return 0;
}
