// The container engine's JSON replies: the container list the agent builds its map from and
// the error bodies it quotes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "docker/docker_manager.h"
#include "docker/engine_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorvane::docker;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto list = parse_container_list(body)) {
    for (const auto& c : *list) {
      if (c.names.empty()) __builtin_trap();  // nameless entries are left out
    }
    (void)to_container_map(*list);
  }
  (void)engine_message(body);
  return 0;
}
