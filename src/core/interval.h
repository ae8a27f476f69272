#pragma once

#include <chrono>

#include "core/asio.h"

namespace zorvane {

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
      next_ = on_grid(clock::now()) + period_;
      co_return;
    }
    timer_.expires_at(next_);
    co_await timer_.async_wait(asio::use_awaitable);
    next_ += period_;
  }

 private:
  // A period of whole seconds runs on whole seconds of the steady clock, so that the
  // periodic tasks (4 s, 5 s) fall due together and share a wake-up; only the phase moves,
  // by less than a second.
  clock::time_point on_grid(clock::time_point t) const {
    constexpr auto kGrid = std::chrono::seconds(1);
    if (period_ < kGrid || period_ % kGrid != clock::duration::zero()) return t;
    return clock::time_point(std::chrono::ceil<std::chrono::seconds>(t.time_since_epoch()));
  }

  asio::steady_timer timer_;
  clock::duration period_;
  clock::time_point next_{};
  bool started_ = false;
};

inline awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace zorvane
