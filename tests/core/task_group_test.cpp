// The task-group owner and change notification of the shared cells.
#include <gtest/gtest.h>

#include <atomic>

#include "core/async_mutex.h"
#include "core/bounded_queue.h"
#include "core/interval.h"
#include "core/task_group.h"
#include "support/runtime.h"

namespace zorvane {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, CancelAllEndsTasksAtTheirAwaitPointsAndWaitReturnsAfterThem) {
  test::Runtime rt;
  TaskGroup group;
  std::atomic<int> unwound{0};
  auto queue = std::make_shared<BoundedQueue<int>>(1);
  auto mutex = std::make_shared<AsyncMutex>();
  auto held = mutex->try_lock();
  struct Sentinel {
    std::atomic<int>* n;
    ~Sentinel() { ++*n; }
  };
  auto sleeper = [&]() -> awaitable<void> {
    Sentinel s{&unwound};
    co_await sleep_for(1h);
  };
  auto popper = [&]() -> awaitable<void> {
    Sentinel s{&unwound};
    for (;;) co_await queue->pop_for(1h);
  };
  auto locker = [&]() -> awaitable<void> {
    Sentinel s{&unwound};
    auto g = co_await mutex->lock();
  };
  auto ex = rt.ioc.get_executor();
  group.start(ex, "sleeper", sleeper());
  group.start(ex, "popper", popper());
  group.start(ex, "locker", locker());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(group.size(), 3u);
  group.cancel_all();
  rt.run(group.wait());
  EXPECT_EQ(unwound, 3);
  EXPECT_EQ(group.size(), 0u);
  // The cancelled waiter left the mutex's queue: it is free once released.
  held.release();
  EXPECT_TRUE(mutex->try_lock().owns_lock());
  // Started after the cancellation: cancelled at once.
  group.start(ex, "late", sleeper());
  rt.run(group.wait());
  EXPECT_EQ(unwound, 4);
}

TEST(TaskGroup, TaskEndingByItselfLeavesTheGroup) {
  test::Runtime rt;
  TaskGroup group;
  group.start(rt.ioc.get_executor(), "quick", []() -> awaitable<void> { co_return; }());
  rt.run(group.wait());
  EXPECT_EQ(group.size(), 0u);
}

TEST(LockedCell, SubscribersHearChangedValuesOnly) {
  test::Runtime rt;
  auto cell = std::make_shared<Locked<bool>>(true);
  auto signal = std::make_shared<ChangeSignal>();
  cell->subscribe(signal);
  auto v0 = signal->version();
  rt.run(cell->set(true));  // unchanged
  EXPECT_EQ(signal->version(), v0);
  rt.run(cell->get());
  EXPECT_EQ(signal->version(), v0);
  auto waiter = asio::co_spawn(rt.ioc, signal->wait_past(v0), asio::use_future);
  EXPECT_EQ(waiter.wait_for(30ms), std::future_status::timeout);
  rt.run([cell]() -> awaitable<void> {
    auto g = co_await cell->mutex.lock();
    cell->value = false;  // a direct write under the lock is heard too
  }());
  EXPECT_EQ(waiter.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(signal->version(), v0 + 1);
}

}  // namespace
}  // namespace zorvane
