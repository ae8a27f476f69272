/*
 * Runs an io_context on several threads so that a test can block on a coroutine's result.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "core/asio.h"

namespace zorvane::test {

// A multi-threaded runtime like the agent's, to drive client coroutines from a test.
struct Runtime {
  // The work guard keeps run() from returning while nothing is queued yet.
  explicit Runtime(int threads = 3) : work(asio::make_work_guard(ioc)) {
    for (int i = 0; i < threads; ++i) workers.emplace_back([this] { ioc.run(); });
  }
  ~Runtime() {
    work.reset();
    ioc.stop();
    for (auto& t : workers) t.join();
  }
  template <typename T>
  T run(awaitable<T> a, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto f = asio::co_spawn(ioc, std::move(a), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "timed out";
      // There is no T to return, and the coroutine may still be using the caller's objects.
      std::abort();
    }
    return f.get();
  }
  // Declared before work, which is built from it.
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> workers;
};

}  // namespace zorvane::test
