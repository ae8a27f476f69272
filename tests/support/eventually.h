#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace zorvane::test {

// Polls `condition` until it holds or `timeout` has passed: tests wait for what a fake has
// recorded, never for a fixed time.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace zorvane::test
