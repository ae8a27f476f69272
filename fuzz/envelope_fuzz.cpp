// Queue consumer frames: the envelope, its base64 payload and the id an acknowledgement needs.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "queue/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using zorvane::queue::MessageEnvelope;
  if (auto envelope = MessageEnvelope::parse(text)) {
    auto payload = envelope->decode_payload();
    // A payload that decodes is UTF-8 by contract: the dispatcher relies on it.
    if (payload && zorvane::queue::utf8_error(*payload)) __builtin_trap();
    // An envelope always has an id to acknowledge.
    if (!zorvane::queue::find_message_id(text)) __builtin_trap();
  }
  (void)zorvane::queue::utf8_error(text);
  return 0;
}
