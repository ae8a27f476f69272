#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "support/eventually.h"

namespace zorvane::test {

// A TCP socket bound to 127.0.0.1 on a free port, listening (backlog 64) or only bound; -1
// on failure, with `port` 0.
inline int bind_loopback(bool listen, std::uint16_t& port) {
  port = 0;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      (listen && ::listen(fd, 64) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// A port of 127.0.0.1 that refuses connections for as long as the object lives: bound, so
// nothing else takes it, and never listening.
class RefusingPort {
 public:
  RefusingPort() : fd_(bind_loopback(/*listen=*/false, port_)) {}
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  int fd_ = -1;
};

// A peer that completes the TCP handshake (the kernel does, from the listen backlog) and
// then never says a word: a half-open NAT or a stuck proxy. Bound to 127.0.0.1, port 0.
class SilentListener {
 public:
  SilentListener() : fd_(bind_loopback(/*listen=*/true, port_)) {}
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::uint16_t port() const { return port_; }  // 0: the listener could not be set up
  int fd() const { return fd_; }
  std::string host_port() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::uint16_t port_ = 0;
  int fd_ = -1;
};

// A peer that accepts every connection and closes it at once (a cloud that is down behind a
// load balancer), counting the attempts.
class ClosingListener {
 public:
  ClosingListener() {
    if (listener_.port() == 0) return;
    thread_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          if (stopping_) return;
          continue;
        }
        ::close(fd);
        ++accepted_;
      }
    });
  }
  ~ClosingListener() {
    stopping_ = true;
    ::shutdown(listener_.fd(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  ClosingListener(const ClosingListener&) = delete;
  ClosingListener& operator=(const ClosingListener&) = delete;

  std::string host_port() const { return listener_.host_port(); }
  bool wait_for_connections(unsigned n, std::chrono::milliseconds timeout) const {
    return eventually([&] { return accepted_ >= n; }, timeout);
  }

 private:
  SilentListener listener_;
  std::atomic<bool> stopping_{false};
  std::atomic<unsigned> accepted_{0};
  std::thread thread_;
};

}  // namespace zorvane::test
