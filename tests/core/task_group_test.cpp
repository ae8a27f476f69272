// The task-group owner and change notification of the shared cells.
#include "core/task_group.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/async_mutex.h"
#include "core/bounded_queue.h"
#include "core/cancel_wait.h"
#include "core/interval.h"
#include "support/eventually.h"
#include "support/runtime.h"

namespace zorvane {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, CancelAllEndsTasksAtTheirAwaitPointsAndWaitReturnsAfterThem) {
  test::Runtime rt;
  TaskGroup group;
  std::atomic<int> unwound{0};
  std::atomic<int> waiting{0};  // tasks that reached their await
  auto queue = std::make_shared<BoundedQueue<int>>(1);
  auto mutex = std::make_shared<AsyncMutex>();
  auto held = mutex->try_lock();
  struct Sentinel {
    std::atomic<int>* n;
    ~Sentinel() { ++*n; }
  };
  auto sleeper = [&]() -> awaitable<void> {
    Sentinel s{&unwound};
    ++waiting;
    co_await sleep_for(1h);
  };
  auto popper = [&]() -> awaitable<void> {
    Sentinel s{&unwound};
    ++waiting;
    for (;;) co_await queue->pop_for(1h);
  };
  auto locker = [&]() -> awaitable<void> {
    Sentinel s{&unwound};
    ++waiting;
    auto g = co_await mutex->lock();
  };
  auto ex = rt.ioc.get_executor();
  group.start(ex, "sleeper", sleeper());
  group.start(ex, "popper", popper());
  group.start(ex, "locker", locker());
  ASSERT_TRUE(test::eventually([&] { return waiting == 3 && mutex->waiters() == 1; }, 5s));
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

// An owner that is itself being cancelled still waits for what it owns, including a task
// whose own unwinding takes a while; only then does the owner's cancellation go on.
TEST(TaskGroup, CancelAndWaitFromACancelledOwnerWaitsForEveryTask) {
  test::Runtime rt;
  TaskGroup outer;
  TaskGroup inner;
  std::atomic<bool> inner_cleaned{false};
  std::atomic<bool> owner_saw_cleanup{false};
  std::atomic<bool> owner_rethrew{false};
  auto slow_to_end = [&]() -> awaitable<void> {
    try {
      co_await sleep_for(1h);
    } catch (const boost::system::system_error&) {
    }
    co_await asio::this_coro::reset_cancellation_state();
    co_await sleep_for(100ms);  // cleanup that needs the loop
    inner_cleaned = true;
  };
  auto owner = [&]() -> awaitable<void> {
    inner.start(co_await asio::this_coro::executor, "slow_to_end", slow_to_end());
    std::exception_ptr cancelled;
    try {
      co_await sleep_for(1h);
    } catch (...) {
      cancelled = std::current_exception();
    }
    co_await asio::this_coro::reset_cancellation_state();
    co_await cancel_and_wait(inner);
    owner_saw_cleanup = inner_cleaned.load();
    owner_rethrew = true;
    std::rethrow_exception(cancelled);
  };
  outer.start(rt.ioc.get_executor(), "owner", owner());
  ASSERT_TRUE(test::eventually([&] { return inner.size() == 1; }, 5s));
  outer.cancel_all();
  rt.run(outer.wait());
  EXPECT_TRUE(owner_rethrew);
  EXPECT_TRUE(owner_saw_cleanup);
  EXPECT_EQ(inner.size(), 0u);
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
