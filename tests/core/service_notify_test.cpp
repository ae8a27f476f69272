/*
 * Checks what a service tells its manager over the notification socket: READY=1 first, then
 * WATCHDOG=1 at half the watchdog time. The tests that send bind a NotifyListener, start
 * run_service_notifier as a task on a one-thread Runtime and read the messages in order with next.
 * The listener has to be bound before the task starts, or READY=1 could be missed. These tests end
 * with stop while the loop can still run. The table test hands the variables' values straight to
 * from_values and needs no environment.
 */
#include "core/service_notify.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "core/cancel_wait.h"
#include "core/task_group.h"
#include "support/agent_process.h"
#include "support/notify_listener.h"
#include "support/runtime.h"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::NotifyListener;

// The cancelled task needs the loop to unwind, so the wait runs on it and blocks the test until
// the task is gone. Call this before the runtime and the group go out of scope.
void stop(test::Runtime& rt, TaskGroup& tasks) {
  rt.run([&]() -> awaitable<void> { co_await cancel_and_wait(tasks); }());
}

TEST(ServiceNotifier, ReadyThenKeepAlivesAtHalfTheWatchdogTime) {
  test::TempDir dir;
  // A file path and a Linux abstract name, marked by "@". Abstract names are not under the
  // temporary directory, so the process id keeps parallel runs apart.
  const std::string names[] = {(dir.path() / "notify").string(),
                               "@zorvane-notify-test-" + std::to_string(::getpid())};
  for (const auto& name : names) {
    NotifyListener listener(name);
    ASSERT_TRUE(listener.bound()) << name;
    test::Runtime rt(1);
    TaskGroup tasks;
    // A watchdog time of 2,000,000 microseconds is 2 s, so keep-alives are due every second.
    tasks.start(rt.ioc.get_executor(), "notify",
                run_service_notifier(ServiceNotifier(name, std::chrono::microseconds(2'000'000))));
    EXPECT_EQ(listener.next(5s), "READY=1") << name;
    // The first keep-alive lands on the grid (up to half a period early or late); from then
    // on they keep the period.
    EXPECT_EQ(listener.next(5s), "WATCHDOG=1") << name;
    const auto first = Clock::now();
    EXPECT_EQ(listener.next(5s), "WATCHDOG=1") << name;
    const auto gap = Clock::now() - first;
    // The bounds are loose around the 1 s period because both ends are taken when a message is
    // received, which may be late.
    EXPECT_GT(gap, 800ms) << name;
    EXPECT_LT(gap, 2500ms) << name;
    stop(rt, tasks);
  }
}

// The keep-alives come from the loop itself: while its only thread is held, none is sent.
TEST(ServiceNotifier, KeepAlivesStopWhileTheLoopIsHeld) {
  test::TempDir dir;
  const std::string name = (dir.path() / "notify").string();
  NotifyListener listener(name);
  ASSERT_TRUE(listener.bound());
  test::Runtime rt(1);
  TaskGroup tasks;
  tasks.start(rt.ioc.get_executor(), "notify",
              run_service_notifier(ServiceNotifier(name, std::chrono::microseconds(400'000))));
  ASSERT_EQ(listener.next(5s), "READY=1");
  ASSERT_EQ(listener.next(5s), "WATCHDOG=1");

  // held tells the test that the handler occupies the loop's thread, and release lets it go on.
  // Without waiting for held, a keep-alive could still be sent after the queue is emptied below.
  std::promise<void> release;
  std::promise<void> held;
  asio::post(rt.ioc, [&] {
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  while (listener.next(0ms)) {
  }  // one may have been sent just before the hold
  // The period is 200 ms, half of 400,000 microseconds, so one second of silence covers about five
  // missed keep-alives.
  EXPECT_EQ(listener.next(1s), std::nullopt) << "a keep-alive while the loop was held";
  // The loop has to be free again before stop, which runs its own coroutine there.
  release.set_value();
  EXPECT_EQ(listener.next(5s), "WATCHDOG=1");
  stop(rt, tasks);
}

TEST(ServiceNotifier, ReadsTheManagersVariables) {
  // The process id passed below is 42. A usec of "120000000" is 120 s and gives a period of 60 s;
  // "0", "12x" or another process's id leaves the notifier enabled without keep-alives.
  struct Case {
    const char *socket, *usec, *pid;
    bool enabled;
    std::optional<Clock::duration> period;
  } cases[] = {
      {nullptr, nullptr, nullptr, false, std::nullopt},
      {"/run/notify", nullptr, nullptr, true, std::nullopt},
      {"@abstract", "120000000", nullptr, true, 60s},
      {"/run/notify", "120000000", "42", true, 60s},
      {"/run/notify", "120000000", "41", true, std::nullopt},  // another process's watchdog
      {"/run/notify", "0", nullptr, true, std::nullopt},
      {"/run/notify", "12x", nullptr, true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto notifier = ServiceNotifier::from_values(c.socket, c.usec, c.pid, 42);
    EXPECT_EQ(notifier.enabled(), c.enabled)
        << (c.socket ? c.socket : "-") << " " << (c.usec ? c.usec : "-");
    EXPECT_EQ(notifier.keep_alive_period(), c.period)
        << (c.usec ? c.usec : "-") << " " << (c.pid ? c.pid : "-");
  }
  // Without a socket, send reports false even though a watchdog time is given.
  EXPECT_FALSE(ServiceNotifier::from_values(nullptr, "1000000", nullptr, 42).send("READY=1"));
}

}  // namespace
}  // namespace zorvane
