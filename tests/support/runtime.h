#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "core/asio.h"
#include "support/eventually.h"

namespace zorvane::test {

// Drives coroutines from a test on `threads` loop threads: three unless told, where the agent
// runs one, so the sanitizers also see what the code does with other threads beside it.
struct Runtime {
  explicit Runtime(int threads = 3) : work(asio::make_work_guard(ioc)) {
    for (int i = 0; i < threads; ++i) {
      workers.emplace_back([this] {
        ioc.run();
        ++finished;
      });
    }
  }

  // run() returns by itself once nothing is left to do: every task a test starts has an
  // owner that the test stops, and the blocking pool hands its work back first, so the
  // context is never destroyed under a pool thread. A task that outlives its test is a
  // fault: it fails the test, and the context is stopped so that the run still ends.
  ~Runtime() {
    work.reset();
    const bool ended =
        eventually([&] { return finished.load() == static_cast<int>(workers.size()); },
                   std::chrono::seconds(30), std::chrono::milliseconds(5));
    if (!ended) {
      ADD_FAILURE() << "work was still running on the test runtime 30 s after its test";
      ioc.stop();
    }
    for (auto& t : workers) t.join();
  }

  template <typename T>
  T run(awaitable<T> a, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto f = asio::co_spawn(ioc, std::move(a), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "timed out";
      std::abort();
    }
    return f.get();
  }

  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> workers;
  std::atomic<int> finished{0};
};

// Runs one coroutine to its end on a private single-threaded loop and returns its result.
template <typename T>
T run(awaitable<T> task) {
  asio::io_context ioc;
  auto done = asio::co_spawn(ioc, std::move(task), asio::use_future);
  ioc.run();
  return done.get();
}

}  // namespace zorvane::test
