/*
 * Binds a Unix datagram socket on construction, hands out received messages one by one, and gives
 * the name up on destruction.
 */
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

namespace zorvane::test {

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
    // Every byte counted here belongs to an abstract name, so only a path adds its terminator:
    // "@n" gives the offset + 2, "/n" the offset + 3.
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size() + (abstract ? 0 : 1));
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
  }
  ~NotifyListener() {
    ::close(fd_);
    // Closing leaves a path's entry on disk, where a later bind would fail; an abstract name
    // vanishes with its socket.
    if (name_[0] != '@') ::unlink(name_.c_str());
  }
  bool bound() const { return bound_; }

  // The next datagram, or nothing within `timeout`.
  std::optional<std::string> next(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buf[256];
    auto n = ::recv(fd_, buf, sizeof buf, 0);
    // An empty datagram gives 0 and is returned as an empty string, not as nullopt.
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

}  // namespace zorvane::test
