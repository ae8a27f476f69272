#pragma once

#include <chrono>

#include "core/asio.h"

namespace zorvane {

// The point nearest to `t` on the grid that periodic work of `period` runs on: a period of
// whole seconds runs on whole seconds of the steady clock (even seconds when the period is
// even), so that the agent's 2, 3, 4 and 5 s rhythms fall due together and share wake-ups.
// A loop that waits until on_grid(now + period) after its work keeps its period exactly;
// only its phase moves, by at most half the grid. Other periods keep `t`.
inline std::chrono::steady_clock::time_point on_grid(std::chrono::steady_clock::time_point t,
                                                     std::chrono::steady_clock::duration period) {
  using std::chrono::seconds;
  if (period < seconds(1) || period % seconds(1) != period.zero()) return t;
  const std::chrono::steady_clock::duration grid =
      seconds(period % seconds(2) == period.zero() ? 2 : 1);
  const auto since = t.time_since_epoch();
  return std::chrono::steady_clock::time_point((since + grid / 2) / grid * grid);
}

// Fixed-rate ticker: the first tick completes at once; ticks missed while the owner was
// busy are delivered immediately, one per call, until it has caught up.
class Interval {
 public:
  using clock = std::chrono::steady_clock;

  Interval(asio::any_io_executor ex, clock::duration period)
      : timer_(std::move(ex)), period_(period) {}

  awaitable<void> tick() {
    if (!started_) {
      started_ = true;
      next_ = on_grid(clock::now(), period_) + period_;
      co_return;
    }
    timer_.expires_at(next_);
    co_await timer_.async_wait(asio::use_awaitable);
    next_ += period_;
  }

  // When the next tick falls due; meaningful once the first (immediate) tick is taken.
  clock::time_point due() const { return next_; }

 private:
  asio::steady_timer timer_;
  clock::duration period_;
  clock::time_point next_{};
  bool started_ = false;
};

inline awaitable<void> sleep_until(std::chrono::steady_clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}

inline awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace zorvane
