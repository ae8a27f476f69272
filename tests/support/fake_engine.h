#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvane::test {

// A scripted container engine: an HTTP/1.1 server on a Unix socket in a temporary folder,
// for replies a real engine cannot be made to give on demand. Every request is recorded
// and answered by the handler (thread: the engine's own).
class FakeEngine {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  };

  struct Reply {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Non-empty: sent with chunked transfer, one chunk each; `body` is ignored.
    std::vector<std::string> chunks;
    // With chunks: after the last one the body is neither ended nor closed (a silent engine).
    bool stall = false;

    static Reply json(std::string body, unsigned status = 200);
  };

  using Handler = std::function<Reply(const Request&)>;

  explicit FakeEngine(Handler handler);
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  std::string socket_path() const;
  // "unix://" + socket_path(), for DOCKER_HOST.
  std::string docker_host() const { return "unix://" + socket_path(); }
  std::vector<Request> requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvane::test
