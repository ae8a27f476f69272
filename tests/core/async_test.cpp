#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "core/async_mutex.h"
#include "core/blocking.h"
#include "core/interval.h"
#include "core/logging.h"
#include "core/process.h"
#include "core/task.h"
#include "core/watch.h"
#include "support/runtime.h"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

using test::Runtime;

TEST(AsyncMutexTest, WaitersAreServedInArrivalOrderAcrossThreads) {
  Runtime rt;
  AsyncMutex mutex;
  std::mutex order_mutex;
  std::vector<int> order;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder.owns_lock());

  // Each waiter queues only after the previous one is known to be queued, so arrival
  // order is fixed while they run on different threads.
  constexpr int kWaiters = 20;
  std::vector<std::future<void>> done;
  for (int i = 0; i < kWaiters; ++i) {
    done.push_back(asio::co_spawn(
        rt.ioc,
        [&, i]() -> awaitable<void> {
          auto g = co_await mutex.lock();
          std::lock_guard l(order_mutex);
          order.push_back(i);
        },
        asio::use_future));
    while (mutex.waiters() < static_cast<std::size_t>(i + 1)) std::this_thread::yield();
  }
  holder.release();
  for (auto& f : done) ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  std::vector<int> expected(kWaiters);
  for (int i = 0; i < kWaiters; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

TEST(AsyncMutexTest, ReleasingAndRelockingQueuesBehindWaiters) {
  Runtime rt(2);
  AsyncMutex mutex;
  std::vector<std::string> order;
  rt.run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto g = co_await mutex.lock();
    auto body = [&]() -> awaitable<void> {
      auto g2 = co_await mutex.lock();
      order.push_back("other");
    };
    auto other = spawn_joinable(ex, "other", body());
    while (mutex.waiters() == 0) co_await sleep_for(1ms);
    g.release();
    auto again = co_await mutex.lock();
    order.push_back("relocker");
    again.release();
    co_await other.join();
  }());
  EXPECT_EQ(order, (std::vector<std::string>{"other", "relocker"}));
}

TEST(AsyncMutexTest, CancelledWaiterLeavesTheQueue) {
  Runtime rt(2);
  AsyncMutex mutex;
  rt.run([&]() -> awaitable<void> {
    auto g = co_await mutex.lock();
    // The loser of || is cancelled while queued.
    auto r = co_await (mutex.lock() || sleep_for(20ms));
    EXPECT_EQ(r.index(), 1u);
    g.release();
    // Had the cancelled waiter stayed queued, the lock would now be handed to nobody.
    auto g2 = mutex.try_lock();
    EXPECT_TRUE(g2.owns_lock());
  }());
}

TEST(WatchTest, ReadersSeeChangesAndTheWritersEnd) {
  Runtime rt(2);
  rt.run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_watch(false);
    auto rx2 = tx.subscribe();
    EXPECT_TRUE(tx.has_receivers());
    std::vector<bool> seen;
    auto reader = asio::co_spawn(
        ex,
        [&seen, rx = std::move(rx)]() mutable -> awaitable<void> {
          for (;;) {
            auto changed = rx.changed();  // named: see the README's conventions
            if (!co_await std::move(changed)) break;
            seen.push_back(rx.get());
          }
        },
        asio::use_awaitable);
    co_await sleep_for(10ms);
    EXPECT_TRUE(tx.send(true));
    co_await sleep_for(10ms);
    EXPECT_TRUE(rx2.get());
    {
      auto gone = std::move(tx);  // the writer goes away
    }
    co_await std::move(reader);
    EXPECT_EQ(seen, std::vector<bool>{true});
    EXPECT_FALSE(rx2.sender_alive());
    EXPECT_TRUE(co_await rx2.changed()) << "an unseen value is still delivered";
    EXPECT_FALSE(co_await rx2.changed());
  }());
}

TEST(WatchTest, SendReportsWhenNobodyListens) {
  auto [tx, rx] = make_watch(0);
  { auto drop = std::move(rx); }
  EXPECT_FALSE(tx.has_receivers());
  EXPECT_FALSE(tx.send(1));
}

// A tick that completes without suspending comes before a handler posted ahead of it.
awaitable<bool> completes_at_once(Interval& interval) {
  bool other_ran = false;
  asio::post(co_await asio::this_coro::executor, [&other_ran] { other_ran = true; });
  co_await interval.tick();
  const bool at_once = !other_ran;
  while (!other_ran) co_await sleep_for(1ms);  // the posted handler refers to this frame
  co_return at_once;
}

// Checked on the schedule itself, not on how late a busy machine wakes the loop: the
// missed ticks are already due when the owner comes back, and the stall moves no due time.
TEST(IntervalTest, FirstTickIsImmediateAndMissedTicksBurst) {
  using Clock = std::chrono::steady_clock;
  Runtime rt(1);
  rt.run([&]() -> awaitable<void> {
    Interval interval(co_await asio::this_coro::executor, 50ms);
    EXPECT_TRUE(co_await completes_at_once(interval));
    const auto first_due = interval.due();
    std::this_thread::sleep_for(180ms);  // a stall: the ticks due at 50, 100 and 150 are missed
    const auto back = Clock::now();
    for (int i = 0; i < 4; ++i) {
      const auto due = first_due + i * 50ms;
      EXPECT_EQ(interval.due(), due) << i;
      if (i < 3) {
        EXPECT_LE(due, back) << i;
      }
      co_await interval.tick();
      EXPECT_GE(Clock::now(), due) << i;
    }
  }());
}

// Tickers of whole seconds started apart fall due together (one wake-up for both), on a
// whole second of the steady clock; the first tick stays immediate.
TEST(IntervalTest, WholeSecondPeriodsShareTheirTicks) {
  using Clock = std::chrono::steady_clock;
  const auto off_grid = [](Clock::duration t, Clock::duration grid) { return t % grid; };
  Runtime rt(1);
  rt.run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Interval a(ex, 1s), b(ex, 2s);
    EXPECT_TRUE(co_await completes_at_once(a));
    co_await sleep_for(300ms);
    EXPECT_TRUE(co_await completes_at_once(b));
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(off_grid(a.due().time_since_epoch(), 1s), Clock::duration::zero()) << i;
      EXPECT_EQ(off_grid(b.due().time_since_epoch(), 2s), Clock::duration::zero()) << i;
      // b falls due on one of a's ticks, not 300 ms after it.
      EXPECT_EQ(off_grid(b.due() - a.due(), 1s), Clock::duration::zero()) << i;
      co_await a.tick();
      EXPECT_GE(Clock::now(), a.due() - 1s) << i;
    }
    const auto b_due = b.due();
    co_await b.tick();
    EXPECT_GE(Clock::now(), b_due);
    EXPECT_EQ(b.due() - b_due, 2s);
  }());
}

// The grid that periodic work is put on: the nearest whole second (even second for even
// periods), so that a loop which waits until on_grid(now + period) after a little work keeps
// its period instead of drifting or slipping a whole grid step.
TEST(IntervalTest, OnGridTakesTheNearestPointOfThePeriodsGrid) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point base(std::chrono::seconds(1000));  // an even second
  struct Case {
    Clock::duration period, offset, expected;
  };
  const Case cases[] = {
      {3s, 0ms, 0ms},   {3s, 400ms, 0ms},      {3s, 600ms, 1s},      {3s, 1400ms, 1s},
      {4s, 900ms, 0ms}, {4s, 1100ms, 2s},      {2s, 3003ms, 4s},     {5s, -300ms, 0ms},
      {1s, 1999ms, 2s}, {500ms, 123ms, 123ms}, {1500ms, 77ms, 77ms}, {50ms, 1ms, 1ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(on_grid(base + c.offset, c.period), base + c.expected)
        << "period " << c.period.count() << " ns, offset " << c.offset.count() << " ns";
  }
  // A 2 s loop whose work ends a few milliseconds after each due time keeps 2 s exactly.
  auto due = on_grid(base + 2s, 2s);
  for (int i = 0; i < 5; ++i) {
    const auto next = on_grid(due + 7ms + 2s, 2s);
    EXPECT_EQ(next - due, 2s);
    due = next;
  }
}

TEST(BlockingTest, RunsOffTheLoopAndPropagatesResultsAndErrors) {
  Runtime rt(1);
  auto loop_thread = rt.workers[0].get_id();
  auto [value, worker] = rt.run([&]() -> awaitable<std::pair<int, std::thread::id>> {
    std::thread::id where;
    int v = co_await run_blocking([&] {
      where = std::this_thread::get_id();
      return 42;
    });
    EXPECT_EQ(std::this_thread::get_id(), loop_thread) << "resumed on the caller's executor";
    co_return std::make_pair(v, where);
  }());
  EXPECT_EQ(value, 42);
  EXPECT_NE(worker, loop_thread);
  EXPECT_THROW(rt.run(run_blocking([]() -> int { throw std::runtime_error("boom"); })),
               std::runtime_error);
}

TEST(ProcessTest, CapturesOutputsAndStatusAndReportsMissingPrograms) {
  Runtime rt(1);
  auto r = rt.run(async_run_process({"sh", "-c", "printf 'out\\n'; printf err >&2; exit 3"}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->exit_code, 3);
  auto missing = rt.run(async_run_process({"/nonexistent/program"}));
  EXPECT_FALSE(missing.has_value());
}

// A descriptor the agent holds without O_CLOEXEC (a socket made by a library) stays out of
// the child; the child's own 0-2 are still there.
TEST(ProcessTest, ChildSeesNoDescriptorButItsStandardOnes) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately inheritable
  ASSERT_GE(fd, 3);
  auto r = run_process({"sh", "-c",
                        "for n in 0 1 2 " + std::to_string(fd) +
                            "; do [ -e /proc/self/fd/$n ] && printf '%s ' $n; done"});
  ::close(fd);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "0 1 2 ");
}

TEST(TaskTest, EscapedExceptionsAreLoggedAndJoinReportsThem) {
  Runtime rt(2);
  log::Capture capture;
  spawn_task(rt.ioc.get_executor(), "exploder", []() -> awaitable<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("kaboom");
  }());
  EXPECT_TRUE(capture.wait_for("Task exploder ended with an exception: kaboom", 5s));

  auto failing = spawn_joinable(rt.ioc.get_executor(), "failing", []() -> awaitable<void> {
    co_await sleep_for(10ms);
    throw std::runtime_error("bad");
  }());
  auto fine = spawn_joinable(rt.ioc.get_executor(), "fine",
                             []() -> awaitable<void> { co_await sleep_for(10ms); }());
  auto failure = rt.run(failing.join());
  ASSERT_TRUE(failure.has_error());
  EXPECT_NE(failure.error().find("bad"), std::string::npos);
  EXPECT_TRUE(rt.run(fine.join()).has_value());
  EXPECT_TRUE(fine.finished());
}

}  // namespace
}  // namespace zorvane
