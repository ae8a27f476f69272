#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/asio.h"
#include "core/context.h"
#include "core/shared_cells.h"
#include "core/watch.h"
#include "net/websocket.h"
#include "network/tunnel_forward.h"
#include "network/tunnel_limits.h"

namespace zorvane::network {

inline constexpr const char* kTunnelProducerTopic = "vistrel-upstream";
// Largest message and frame accepted on either tunnel connection.
inline constexpr std::size_t kTunnelMaxMessage = 64 * 1024 * 1024;

// What tests move; the defaults are the agent's.
struct TunnelOptions {
  std::chrono::milliseconds autonomous_wait{5000};
  std::chrono::milliseconds backoff_first{1000};
  std::chrono::milliseconds backoff_max{60000};
  std::chrono::milliseconds ping_interval{60000};
  TunnelLimits limits;
};

// The wait before the next attempt: doubled after each wait up to the ceiling, back to
// the first value after a successful connection.
class Backoff {
 public:
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds max)
      : first_(first), max_(max), current_(first) {}
  std::chrono::milliseconds current() const { return current_; }
  // The wait to apply now; the next one is twice as long (at most the ceiling).
  std::chrono::milliseconds take();
  void reset() { current_ = first_; }

 private:
  std::chrono::milliseconds first_, max_, current_;
};

// "1s", "60s"; "250ms" for a wait that is not whole seconds.
std::string short_duration(std::chrono::milliseconds d);

// "vistrel-requests-{id}/agent-{id}?token=...&subscriptionType=Failover" on the consumer
// base URL, and "vistrel-upstream?token=..." on the producer's; tokens inserted as received.
std::string tunnel_consumer_url(const std::string& base, const std::string& agent_id,
                                const std::string& token);
std::string tunnel_producer_url(const std::string& base, const std::string& token);

// "{n} bytes, {n/MiB:.1f}MB" as the large-frame notice shows a length.
std::string large_frame_size(std::size_t bytes);

// Owns the producer connection for one connection cycle: writes the frames of the
// producer queue, keeps the connection alive with pings, and sets `lost` when it ends.
awaitable<void> tunnel_writer_task(std::shared_ptr<net::WebSocket> producer,
                                   ProducerReceiver frames, WatchSender<bool> lost,
                                   std::chrono::milliseconds ping_interval);

// Keeps the remote-access tunnel connected while the agent is online, for the life of the
// agent. Ends at once (after one Error line) when the configuration has no agent id.
// Cancelling it ends every task it started (writers and forwarding tasks) before it
// completes.
awaitable<void> vistrel_tunnel_task(AgentContextPtr context, ConnectionModeReader mode,
                                    TunnelOptions options = {});

}  // namespace zorvane::network
