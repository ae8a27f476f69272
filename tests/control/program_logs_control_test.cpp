// The program-logs control: one task while online, restarted when program_logs_current
// turns false, stopped when autonomous; woken by changes, whoever makes them.
#include <gtest/gtest.h>

#include <atomic>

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
  ProgramLogsControl() {
    auto hooks = std::make_shared<CommandControlHooks>();
    // A coroutine lambda keeps its captures in the lambda object, which the caller may drop
    // while the task runs; a plain lambda handing over to a member coroutine does not.
    hooks->start_program_logs = [this](WatchReceiver<bool> stop, ChannelManagerHandle) {
      return fake_program_logs(std::move(stop));
    };
    tasks_.start(rt_.ioc.get_executor(), "send_program_logs",
                 send_program_logs(mode_, nullptr, current_, hooks));
  }
  ~ProgramLogsControl() override {
    tasks_.cancel_all();
    rt_.run(tasks_.wait());
  }

  awaitable<void> fake_program_logs(WatchReceiver<bool> stop) {
    ++started_;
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
  void set_current(bool v) { rt_.run(current_->set(v)); }
  bool current() { return rt_.run(current_->get()); }

  test::Runtime rt_;
  log::Capture capture_;
  ConnectionModeCell mode_ = std::make_shared<Locked<ConnectionMode>>(ConnectionMode::Autonomous);
  ProgramLogsCurrentCell current_ = std::make_shared<Locked<bool>>(true);
  std::atomic<int> started_{0};
  std::atomic<int> running_{0};
  std::atomic<bool> fail_next_{false};
  std::atomic<bool> end_at_once_{false};
  TaskGroup tasks_;
};

TEST_F(ProgramLogsControl, RunsOnlyWhileOnlineAndRestartsOnRequest) {
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(started_, 0);

  set_mode(ConnectionMode::Online);
  ASSERT_TRUE(eventually([&] { return running_ == 1; }, 1s));

  set_current(false);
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
  set_current(false);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(started_, 2);
  EXPECT_FALSE(current());
  // Back online: a new task, and the request is answered.
  set_mode(ConnectionMode::Online);
  ASSERT_TRUE(eventually([&] { return started_ == 3 && running_ == 1; }, 1s));
  EXPECT_TRUE(eventually([&] { return current(); }, 1s));
}

TEST_F(ProgramLogsControl, TaskThatFailsIsReportedAndReplaced) {
  set_mode(ConnectionMode::Online);
  ASSERT_TRUE(eventually([&] { return running_ == 1; }, 1s));
  fail_next_ = true;
  set_current(false);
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
  set_mode(ConnectionMode::Online);
  ASSERT_TRUE(eventually([&] { return started_ == 2 && running_ == 1; }, 5s)) << started_;
  EXPECT_EQ(capture_.count("Program logs task failed to finish gracefully: "), 0u);
}

}  // namespace
}  // namespace zorvane::control
