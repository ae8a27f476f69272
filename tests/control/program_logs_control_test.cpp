// The program-logs control: one task while online, restarted when log shipping asks for
// it, stopped when autonomous; woken by changes, whoever makes them.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include "control/command_control.h"
#include "core/logging.h"
#include "core/task_group.h"
#include "support/eventually.h"
#include "support/runtime.h"

namespace zorvane::control {
namespace {

using namespace std::chrono_literals;

using test::eventually;

class ProgramLogsControl : public ::testing::Test {
 protected:
  ~ProgramLogsControl() override {
    tasks_.cancel_all();
    rt_.run(tasks_.wait());
  }

  void start() {
    auto hooks = std::make_shared<CommandControlHooks>();
    // A coroutine lambda keeps its captures in the lambda object, which the caller may drop
    // while the task runs; a plain lambda handing over to a member coroutine does not.
    hooks->start_program_logs = [this](WatchReceiver<bool> stop, ChannelManagerHandle) {
      ++started_;               // counted in the loop's own pass, not once the task gets to run
      served_ = asked_.load();  // every restart asked so far is answered by this task
      return fake_program_logs(std::move(stop));
    };
    hooks->program_logs_restarts = [this] { return asked_.load(); };
    hooks->watch_program_logs_restarts = [this](const std::shared_ptr<ChangeSignal>& changes) {
      std::lock_guard l(watchers_mutex_);
      watchers_.push_back(changes);
    };
    tasks_.start(rt_.ioc.get_executor(), "send_program_logs",
                 send_program_logs(mode_, nullptr, hooks));
  }

  // The loop reads the mode once in each pass, before it decides anything, and waits for the
  // mode's turn to read it; its passes run one after another; so, with the turn in the test's
  // hand, the loop queueing for it is an event that closes every earlier pass. Here: `change` is
  // made while the loop cannot decide, the next pass reads Autonomous, the mode turns Online under
  // the test's hand, and once the pass after waits behind the test, the one that read Autonomous
  // has decided. `while_autonomous` runs there; then the loop sees Online.
  void change_then_go_online(const std::function<void()>& change,
                             const std::function<void()>& while_autonomous) {
    auto held = rt_.run(mode_->hold());
    ASSERT_EQ(mode_->get(), ConnectionMode::Autonomous);
    change();
    ASSERT_TRUE(loop_waits_for_mode(1)) << "the loop never read the mode";
    auto after_read = queue_for_mode(2);
    auto after_switch = queue_for_mode(3);
    held.release();
    auto switching = take(after_read);
    ASSERT_TRUE(switching.owns_lock());
    mode_->publish(switching, ConnectionMode::Online);
    switching.release();
    auto holding = take(after_switch);
    ASSERT_TRUE(holding.owns_lock());
    ASSERT_TRUE(loop_waits_for_mode(1)) << "the loop did not come back for the mode";
    while_autonomous();
  }

  bool loop_waits_for_mode(std::size_t waiters) {
    return eventually([&] { return mode_->waiting() == waiters; }, 5s);
  }
  // A lock request of the test's, queued behind whoever waits already.
  std::future<AsyncMutex::Guard> queue_for_mode(std::size_t waiters) {
    auto request = asio::co_spawn(rt_.ioc, mode_->hold(), asio::use_future);
    EXPECT_TRUE(loop_waits_for_mode(waiters));
    return request;
  }
  static AsyncMutex::Guard take(std::future<AsyncMutex::Guard>& request) {
    if (request.wait_for(5s) != std::future_status::ready) return {};
    return request.get();
  }

  awaitable<void> fake_program_logs(WatchReceiver<bool> stop) {
    if (end_at_once_.exchange(false)) co_return;  // as after a failed device-programs query
    ++running_;
    // Like the real task: a write of false is ignored, true ends it.
    for (;;) {
      auto change = stop.changed();
      if (!co_await std::move(change) || stop.get()) break;
    }
    --running_;
    if (fail_next_) {
      fail_next_ = false;
      throw std::runtime_error("broken follower");
    }
    co_return;
  }

  void set_mode(ConnectionMode m) { rt_.run(mode_->set(m)); }
  // Log shipping asks for a restart, as a new channel or a deployment does.
  void ask_restart() {
    ++asked_;
    std::lock_guard l(watchers_mutex_);
    for (auto& w : watchers_) w->notify();
  }
  // Whether every restart asked for has been answered by a task started since.
  bool current() const { return served_ == asked_; }

  test::Runtime rt_;
  log::Capture capture_;
  LinkModeHandle mode_ = std::make_shared<LinkMode>();
  std::atomic<std::uint64_t> asked_{0};
  std::atomic<std::uint64_t> served_{0};
  std::mutex watchers_mutex_;
  std::vector<std::shared_ptr<ChangeSignal>> watchers_;
  std::atomic<int> started_{0};
  std::atomic<int> running_{0};
  std::atomic<bool> fail_next_{false};
  std::atomic<bool> end_at_once_{false};
  TaskGroup tasks_;
};

TEST_F(ProgramLogsControl, RunsOnlyWhileOnlineAndRestartsOnRequest) {
  // Autonomous from the start: the loop's first pass starts nothing.
  ASSERT_NO_FATAL_FAILURE(change_then_go_online([&] { start(); }, [&] { EXPECT_EQ(started_, 0); }));
  ASSERT_TRUE(eventually([&] { return running_ == 1; }, 1s));

  ask_restart();
  ASSERT_TRUE(eventually([&] { return started_ == 2 && running_ == 1; }, 1s));
  EXPECT_TRUE(eventually([&] { return current(); }, 1s));
  EXPECT_EQ(capture_.count("Sent shutdown signal to program logs task to refresh the logs for "
                           "any deployment, stopping or starting of programs"),
            1u);
  EXPECT_EQ(capture_.count("Program logs task stopped gracefully and will be restarted."), 1u);

  set_mode(ConnectionMode::Autonomous);
  ASSERT_TRUE(eventually([&] { return running_ == 0; }, 1s));
  EXPECT_TRUE(capture_.wait_for("Program logs task stopped gracefully.", 1000ms));
  EXPECT_EQ(capture_.count("Sent shutdown signal to program logs task."), 1u);
  // While autonomous a request changes nothing.
  ASSERT_NO_FATAL_FAILURE(change_then_go_online([&] { ask_restart(); },
                                                [&] {
                                                  EXPECT_EQ(started_, 2);
                                                  EXPECT_FALSE(current());
                                                }));
  // Back online: a new task, and the request is answered.
  ASSERT_TRUE(eventually([&] { return started_ == 3 && running_ == 1; }, 1s));
  EXPECT_TRUE(eventually([&] { return current(); }, 1s));
}

TEST_F(ProgramLogsControl, TaskThatFailsIsReportedAndReplaced) {
  start();
  set_mode(ConnectionMode::Online);
  ASSERT_TRUE(eventually([&] { return running_ == 1; }, 1s));
  fail_next_ = true;
  ask_restart();
  ASSERT_TRUE(eventually([&] { return started_ == 2 && running_ == 1; }, 1s));
  bool reported = false;
  for (auto& r : capture_.records()) {
    reported |= r.level == log::Level::Error &&
                r.message.starts_with("Program logs task failed to finish gracefully: ") &&
                r.message.find("broken follower") != std::string::npos;
  }
  EXPECT_TRUE(reported);
}

// A task that ends by itself, with no stop asked and no change of the cells, does not leave
// the agent without log shipping until the next deployment.
TEST_F(ProgramLogsControl, TaskThatEndsByItselfIsReplaced) {
  end_at_once_ = true;
  start();
  set_mode(ConnectionMode::Online);
  ASSERT_TRUE(eventually([&] { return started_ == 2 && running_ == 1; }, 5s)) << started_;
  EXPECT_EQ(capture_.count("Program logs task failed to finish gracefully: "), 0u);
}

}  // namespace
}  // namespace zorvane::control
