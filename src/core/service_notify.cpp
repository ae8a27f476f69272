#include "core/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "core/interval.h"
#include "core/log_targets.h"
#include "core/logging.h"

namespace zorvane {

namespace {

std::optional<long long> parse_positive(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view v(text);
  long long value = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
  if (ec != std::errc() || end != v.data() + v.size() || value <= 0) return std::nullopt;
  return value;
}

}  // namespace

ServiceNotifier::ServiceNotifier(std::string socket,
                                 std::optional<std::chrono::microseconds> watchdog)
    : socket_(std::move(socket)), watchdog_(watchdog) {}

ServiceNotifier::~ServiceNotifier() {
  if (fd_ >= 0) ::close(fd_);
}

ServiceNotifier::ServiceNotifier(ServiceNotifier&& other) noexcept
    : socket_(std::move(other.socket_)), watchdog_(other.watchdog_), fd_(other.fd_) {
  other.fd_ = -1;
}

ServiceNotifier ServiceNotifier::from_environment() {
  return from_values(std::getenv("NOTIFY_SOCKET"), std::getenv("WATCHDOG_USEC"),
                     std::getenv("WATCHDOG_PID"), ::getpid());
}

ServiceNotifier ServiceNotifier::from_values(const char* socket, const char* watchdog_usec,
                                             const char* watchdog_pid, long long own_pid) {
  std::optional<std::chrono::microseconds> watchdog;
  auto usec = parse_positive(watchdog_usec);
  // A watchdog meant for another process (a parent that passed its environment on) is not ours.
  if (usec && (watchdog_pid == nullptr || parse_positive(watchdog_pid) == own_pid))
    watchdog = std::chrono::microseconds(*usec);
  return ServiceNotifier(socket ? socket : "", watchdog);
}

std::optional<std::chrono::steady_clock::duration> ServiceNotifier::keep_alive_period() const {
  if (!watchdog_) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(*watchdog_ / 2);
}

bool ServiceNotifier::send(std::string_view state) {
  if (socket_.empty()) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, socket_.data(), socket_.size());
  if (socket_[0] == '@') address.sun_path[0] = '\0';
  // An abstract name is exactly as long as given; a path also carries its terminating zero.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_.size() +
                                             (socket_[0] == '@' ? 0 : 1));
  if (fd_ < 0) fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  // Never blocks the loop: a manager that does not read loses a keep-alive, not the agent.
  ssize_t n = 0;
  do {
    n = ::sendto(fd_, state.data(), state.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address), length);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(state.size());
}

awaitable<void> run_service_notifier(ServiceNotifier notifier) {
  if (!notifier.enabled()) co_return;
  if (!notifier.send("READY=1"))
    log::warn(kAgentTarget, "Could not tell the service manager that the agent is ready");
  const auto period = notifier.keep_alive_period();
  if (!period) co_return;
  for (;;) {
    co_await sleep_until(on_grid(std::chrono::steady_clock::now() + *period, *period));
    notifier.send("WATCHDOG=1");
  }
}

}  // namespace zorvane
