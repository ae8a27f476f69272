#include "core/service_notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <future>

#include "core/cancel_wait.h"
#include "core/task_group.h"
#include "support/agent_process.h"
#include "support/runtime.h"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The service manager's end: a datagram socket bound to a path or an abstract name ('@...').
class NotifyListener {
 public:
  explicit NotifyListener(std::string name) : name_(std::move(name)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name_.data(), name_.size());
    const bool abstract = name_[0] == '@';
    if (abstract) address.sun_path[0] = '\0';
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size() + (abstract ? 0 : 1));
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
  }
  ~NotifyListener() {
    ::close(fd_);
    if (name_[0] != '@') ::unlink(name_.c_str());
  }
  bool bound() const { return bound_; }

  // The next datagram, or nothing within `timeout`.
  std::optional<std::string> next(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buf[256];
    auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

void stop(test::Runtime& rt, TaskGroup& tasks) {
  rt.run([&]() -> awaitable<void> { co_await cancel_and_wait(tasks); }());
}

TEST(ServiceNotifier, ReadyThenKeepAlivesAtHalfTheWatchdogTime) {
  test::TempDir dir;
  const std::string names[] = {(dir.path() / "notify").string(),
                               "@zorvane-notify-test-" + std::to_string(::getpid())};
  for (const auto& name : names) {
    NotifyListener listener(name);
    ASSERT_TRUE(listener.bound()) << name;
    test::Runtime rt(1);
    TaskGroup tasks;
    tasks.start(rt.ioc.get_executor(), "notify",
                run_service_notifier(ServiceNotifier(name, std::chrono::microseconds(2'000'000))));
    EXPECT_EQ(listener.next(5s), "READY=1") << name;
    // The first keep-alive lands on the grid (up to half a period early or late); from then
    // on they keep the period.
    EXPECT_EQ(listener.next(5s), "WATCHDOG=1") << name;
    const auto first = Clock::now();
    EXPECT_EQ(listener.next(5s), "WATCHDOG=1") << name;
    const auto gap = Clock::now() - first;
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

  std::promise<void> release;
  std::promise<void> held;
  asio::post(rt.ioc, [&] {
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  while (listener.next(0ms)) {
  }  // one may have been sent just before the hold
  EXPECT_EQ(listener.next(1s), std::nullopt) << "a keep-alive while the loop was held";
  release.set_value();
  EXPECT_EQ(listener.next(5s), "WATCHDOG=1");
  stop(rt, tasks);
}

TEST(ServiceNotifier, ReadsTheManagersVariables) {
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
  EXPECT_FALSE(ServiceNotifier::from_values(nullptr, "1000000", nullptr, 42).send("READY=1"));
}

}  // namespace
}  // namespace zorvane
