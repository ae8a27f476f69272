#include "core/bounded_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace zorvane {
namespace {

using namespace std::chrono_literals;

struct Pool {
  explicit Pool(int threads = 3) : work(asio::make_work_guard(ioc)) {
    // The work guard keeps run() from returning while nothing is queued; without it a thread could
    // exit before the first spawn.
    for (int i = 0; i < threads; ++i) workers.emplace_back([this] { ioc.run(); });
  }
  ~Pool() {
    work.reset();
    // Ends run() even if a coroutine is still suspended, so the joins below can finish.
    ioc.stop();
    for (auto& t : workers) t.join();
  }
  template <typename T>
  std::future<T> spawn(awaitable<T> a) {
    return asio::co_spawn(ioc, std::move(a), asio::use_future);
  }
  // Declared first because the guard is built from it.
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> workers;
};

// Timed pops racing against pushes from other threads never lose or reorder an item
// (the failure mode of a cancelled channel receive).
TEST(BoundedQueueTest, TimedPopsNeitherLoseNorReorder) {
  Pool pool;
  BoundedQueue<int> q(4);
  constexpr int kItems = 3000;
  // The queue is a parameter, not a capture: the lambda object is gone after this statement, while
  // the coroutine frame keeps its parameters.
  auto producer = pool.spawn([](BoundedQueue<int>& q) -> awaitable<void> {
    for (int i = 0; i < kItems; ++i) {
      EXPECT_TRUE(co_await q.push(i));
      // Pausing 200us, twice the consumer's 100us limit, lets pops expire on an empty queue.
      if (i % 7 == 0) {
        asio::steady_timer t(co_await asio::this_coro::executor, 200us);
        co_await t.async_wait(asio::use_awaitable);
      }
    }
  }(q));
  auto consumer = pool.spawn([](BoundedQueue<int>& q) -> awaitable<std::vector<int>> {
    std::vector<int> got;
    int timeouts = 0;
    // The timeout cap turns a lost item into a failed size check instead of a hang.
    while (got.size() < static_cast<std::size_t>(kItems) && timeouts < 100000) {
      if (auto v = co_await q.pop_for(100us)) {
        got.push_back(*v);
      } else {
        ++timeouts;
      }
    }
    co_return got;
  }(q));
  producer.get();
  auto got = consumer.get();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kItems));
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[i], i);
}

TEST(BoundedQueueTest, PushWaitsForRoomAndCloseDrainsThenEnds) {
  Pool pool;
  BoundedQueue<std::string> q(2);
  EXPECT_TRUE(q.try_push("a"));
  std::string b = "b";
  EXPECT_TRUE(q.push_if_room(b));
  // Full: the item stays with the caller, for a push() that waits.
  std::string c = "c";
  EXPECT_FALSE(q.push_if_room(c));
  EXPECT_EQ(c, "c");
  EXPECT_FALSE(q.try_push("c"));
  auto blocked = pool.spawn(q.push(std::move(c)));
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(q.try_pop(), "a");
  ASSERT_EQ(blocked.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(blocked.get());
  EXPECT_TRUE(q.force_push("d"));  // beyond the capacity
  EXPECT_EQ(q.size(), 3u);

  q.close();
  EXPECT_FALSE(q.try_push("e"));
  std::string kept = "e";
  EXPECT_FALSE(q.push_if_room(kept));
  EXPECT_EQ(kept, "e");
  EXPECT_FALSE(pool.spawn(q.push("f")).get());
  std::vector<std::string> drained;
  for (;;) {
    auto v = pool.spawn(q.pop_for(1s)).get();
    if (!v) break;
    drained.push_back(*v);
  }
  EXPECT_EQ(drained, (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_FALSE(pool.spawn(q.pop()).get().has_value());
}

TEST(BoundedQueueTest, PopForTimesOutAndPopWaitsForClose) {
  Pool pool;
  BoundedQueue<int> q(1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(pool.spawn(q.pop_for(50ms)).get().has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
  EXPECT_FALSE(q.closed());

  auto waiting = pool.spawn(q.pop());
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  q.close();
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(waiting.get().has_value());
}

}  // namespace
}  // namespace zorvane
