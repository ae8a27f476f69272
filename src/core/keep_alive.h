#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include "core/interval.h"

namespace zorvane {

// How a connection keeps its peer: a ping every `period`, and the peer given up once
// `allowed_misses` pings in a row have gone unanswered (never, when none). The loop that owns
// the socket owns the timer and the sends; this only says when and whether.
struct KeepAlive {
  std::chrono::steady_clock::duration period;
  std::optional<std::uint16_t> allowed_misses;

  // The first ping due after `now`, on the grid the agent's other periodic work shares.
  std::chrono::steady_clock::time_point next_ping(std::chrono::steady_clock::time_point now) const {
    return on_grid(now + period, period);
  }
};

// One peer's unanswered pings under a KeepAlive's limit.
class PingCounter {
 public:
  enum class Decision { Ping, GiveUp };

  explicit PingCounter(const KeepAlive& keep_alive) : allowed_(keep_alive.allowed_misses) {}

  // A ping falls due. Ping: it counts as unanswered from now on (counted before it goes, so
  // that an answer arriving at once is not counted over). GiveUp: the allowed misses are
  // used up; a peer given up stays so, whatever comes later.
  Decision ping_due() {
    if (given_up_ || (allowed_ && unanswered_ >= *allowed_)) {
      given_up_ = true;
      return Decision::GiveUp;
    }
    if (unanswered_ < std::numeric_limits<std::uint16_t>::max()) ++unanswered_;
    return Decision::Ping;
  }

  // The peer answered: every ping sent so far counts as answered.
  void answered() {
    if (!given_up_) unanswered_ = 0;
  }

  std::uint16_t unanswered() const { return unanswered_; }
  bool given_up() const { return given_up_; }

 private:
  std::optional<std::uint16_t> allowed_;
  std::uint16_t unanswered_ = 0;
  bool given_up_ = false;
};

}  // namespace zorvane
