/*
 * Sends hand-written request bytes over a blocking loopback socket and parses the responses with
 * Beast. receive() appends what arrives to pending_, and read() parses from there, removing just
 * the bytes of the response it returns. The free functions build a request, make a single exchange
 * and pick a port.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/beast/http.hpp>

namespace zorvane::test {

namespace http = boost::beast::http;

std::optional<std::string> RawResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (boost::iequals(k, name)) return v;
  }
  return std::nullopt;
}

RawHttpClient::RawHttpClient(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // fd_ is set only after a successful connect, so a failure leaves it at -1 and connected()
  // false.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

RawHttpClient::~RawHttpClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawHttpClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // A closed peer must show up as an error here; without MSG_NOSIGNAL the SIGPIPE would end the
    // test process. The loop covers partial writes.
    auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

long RawHttpClient::receive(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Less than a millisecond left rounds down to 0 and counts as a timeout.
  if (left.count() <= 0) return -1;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return -1;
  char buf[16384];
  auto n = ::recv(fd_, buf, sizeof buf, 0);
  // A receive error, such as a reset, is reported like an orderly close.
  if (n <= 0) return 0;
  pending_.append(buf, static_cast<std::size_t>(n));
  return n;
}

std::optional<RawResponse> RawHttpClient::read(std::chrono::milliseconds timeout, bool head) {
  if (fd_ < 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  http::response_parser<http::string_body> parser;
  // Lets one put() go on from the header into the body; otherwise the parser stops after the
  // header.
  parser.eager(true);
  // Lifts Beast's default body limit, so large responses can be read.
  parser.body_limit(boost::none);
  // The answer to a HEAD may carry a Content-Length with no body behind it; without this the
  // parser would wait for those bytes.
  if (head) parser.skip(true);
  // Nothing leaves pending_ until a response is complete, so a read() that gave up can be repeated
  // and parses the same bytes from the start.
  std::size_t used = 0;
  for (;;) {
    boost::system::error_code ec;
    if (used < pending_.size()) {
      used += parser.put(boost::asio::buffer(pending_.data() + used, pending_.size() - used), ec);
    } else {
      ec = http::error::need_more;
    }
    if (parser.is_done()) break;
    if (ec && ec != http::error::need_more) return std::nullopt;
    if (receive(deadline) <= 0) {
      if (!parser.got_some()) return std::nullopt;
      // A body framed by the end of the connection ends here.
      parser.put_eof(ec);
      // put_eof() sets an error when the message was cut short, for example 40 bytes of a
      // Content-Length of 100, and the result is then nullopt.
      if (!ec && parser.is_done()) break;
      return std::nullopt;
    }
  }
  // With pipelining, the start of the next response may already be here; it stays for the next
  // read().
  pending_.erase(0, used);
  const auto& res = parser.get();
  RawResponse out;
  out.status = res.result_int();
  for (const auto& f : res) out.headers.emplace_back(f.name_string(), f.value());
  out.body = res.body();
  out.keep_alive = res.keep_alive();
  return out;
}

bool RawHttpClient::wait_closed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto n = receive(deadline);
    if (n < 0) return false;
    if (n == 0) return true;
    pending_.clear();
  }
}

std::string raw_request(std::string_view method, std::string_view target, std::string_view body,
                        bool close) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n", method, target);
  if (close) out += "Connection: close\r\n";
  if (!body.empty()) out += fmt::format("Content-Length: {}\r\n", body.size());
  out += "\r\n";
  out += body;
  return out;
}

std::optional<RawResponse> http_exchange(std::uint16_t port, std::string_view method,
                                         std::string_view target, std::string_view body,
                                         std::chrono::milliseconds timeout) {
  RawHttpClient client(port);
  if (!client.connected() || !client.send(raw_request(method, target, body))) return std::nullopt;
  // HEAD needs the flag, or read() would wait for a body that never comes.
  return client.read(timeout, method == "HEAD");
}

std::uint16_t free_tcp_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  // sin_port is still 0, so the kernel picks a port and getsockname() tells which. On failure the
  // result stays 0.
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

}  // namespace zorvane::test
