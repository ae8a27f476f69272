// run_on: work awaited on another executor, cancellation forwarded without outliving it.
#include "core/run_on.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "support/eventually.h"

namespace zorvane {
namespace {

using namespace std::chrono_literals;

// A task on one strand awaits short work on another while its owner cancels it, as a task
// group does: the cancellation races the work's completion. Awaiting asio::co_spawn here
// fails under ASan within a few hundred rounds (heap-use-after-free in the forwarded
// cancellation).
TEST(RunOn, CancellationRacingTheCompletionTouchesNothingFreed) {
  asio::io_context ioc;
  auto work_guard = asio::make_work_guard(ioc);
  std::thread t1([&] { ioc.run(); }), t2([&] { ioc.run(); });
  auto work = []() -> awaitable<int> { co_return 7; };
  int ended = 0;
  for (int round = 0; round < 5000; ++round) {
    auto caller_strand = asio::make_strand(ioc);
    auto work_strand = asio::make_strand(ioc);
    auto cancel = std::make_shared<asio::cancellation_signal>();
    auto caller = [work_strand, work]() -> awaitable<void> {
      for (int i = 0; i < 3; ++i) {
        auto op = run_on(work_strand, work());
        co_await std::move(op);
      }
    };
    std::promise<void> done;
    asio::co_spawn(caller_strand, caller(),
                   asio::bind_cancellation_slot(
                       cancel->slot(), [&done, cancel](std::exception_ptr) { done.set_value(); }));
    asio::post(caller_strand, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
    ended += done.get_future().wait_for(10s) == std::future_status::ready;
  }
  work_guard.reset();
  t1.join();
  t2.join();
  EXPECT_EQ(ended, 5000);
}

TEST(RunOn, RunsOnTheGivenExecutorAndForwardsCancellationAndErrors) {
  asio::io_context caller;
  asio::thread_pool worker(1);
  auto strand = asio::make_strand(worker);
  std::atomic<bool> on_strand{false};
  auto sleeper = [&]() -> awaitable<void> {
    on_strand = strand.running_in_this_thread();
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    co_await timer.async_wait(asio::use_awaitable);
  };
  std::optional<std::string> outcome;
  auto caller_task = [&]() -> awaitable<void> {
    try {
      auto op = run_on(strand, sleeper());
      co_await std::move(op);
      outcome = "returned";
    } catch (const boost::system::system_error& e) {
      outcome = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
    }
  };
  asio::cancellation_signal cancel;
  asio::co_spawn(caller, caller_task(),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  // The caller's loop runs only while a condition is polled.
  auto run_until = [&](const std::function<bool()>& done) {
    return test::eventually(
        [&] {
          caller.run_for(5ms);
          return done();
        },
        10s, 0ms);
  };
  ASSERT_TRUE(run_until([&] { return on_strand.load(); }));
  cancel.emit(asio::cancellation_type::terminal);
  run_until([&] { return outcome.has_value(); });
  EXPECT_EQ(outcome, "aborted");

  auto failing = []() -> awaitable<int> {
    throw std::runtime_error("broken");
    co_return 0;
  };
  std::optional<std::string> thrown;
  auto catcher = [&]() -> awaitable<void> {
    try {
      auto op = run_on(strand, failing());
      co_await std::move(op);
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
  };
  caller.restart();
  asio::co_spawn(caller, catcher(), asio::detached);
  run_until([&] { return thrown.has_value(); });
  EXPECT_EQ(thrown, "broken");
}

}  // namespace
}  // namespace zorvane
