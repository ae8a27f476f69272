#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/asio.h"

namespace zorvane {

// The service manager's readiness and watchdog protocol: one datagram per state to the
// socket the manager names. Written here rather than linked: it is a sendto().
class ServiceNotifier {
 public:
  // `socket` is a path or, with a leading '@', an abstract name; empty sends nothing.
  // `watchdog` is the manager's watchdog time; none means no keep-alives.
  ServiceNotifier(std::string socket, std::optional<std::chrono::microseconds> watchdog);
  ~ServiceNotifier();
  ServiceNotifier(ServiceNotifier&& other) noexcept;
  ServiceNotifier& operator=(ServiceNotifier&&) = delete;
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // NOTIFY_SOCKET, and WATCHDOG_USEC when WATCHDOG_PID is unset or names this process.
  static ServiceNotifier from_environment();
  // The same from given values (null where a variable is unset) and this process's id.
  static ServiceNotifier from_values(const char* socket, const char* watchdog_usec,
                                     const char* watchdog_pid, long long own_pid);

  bool enabled() const { return !socket_.empty(); }
  // Half the watchdog time, so one late keep-alive never costs a restart.
  std::optional<std::chrono::steady_clock::duration> keep_alive_period() const;
  // False when nothing could be sent (no socket configured, or the send failed).
  bool send(std::string_view state);

 private:
  std::string socket_;
  std::optional<std::chrono::microseconds> watchdog_;
  int fd_ = -1;
};

// Sends READY=1, then WATCHDOG=1 at the keep-alive period for as long as the loop it runs on
// turns: a loop that stops turning stops them, and the manager restarts the agent.
awaitable<void> run_service_notifier(ServiceNotifier notifier);

}  // namespace zorvane
