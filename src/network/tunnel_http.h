#pragma once

#include <boost/system/result.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/asio.h"
#include "net/http_client.h"
#include "network/tunnel_limits.h"

namespace zorvane::network {

// An HTTP token (a method or a header name).
bool is_http_token(std::string_view s);

struct ForwardHead {
  unsigned status = 0;
  net::Headers headers;  // as received, in order
  std::optional<std::uint64_t> content_length;
  // A redirect that is not followed because it leads off the service's origin: that
  // origin, without user information. The response is then the reply.
  std::optional<std::string> refused_origin;
};

// The origin (scheme://host[:port], no user information) that a redirect from `url` to
// `location` leads to when it is not `url`'s own; nothing when it stays on that origin or
// the location does not resolve (such a redirect fails when it is followed).
std::optional<std::string> redirect_leaves_origin(const std::string& url,
                                                  const std::string& location);

// Takes the final response of a forwarded request as it arrives. Returning false stops
// the exchange (the rest of the response is not wanted).
class ForwardSink {
 public:
  virtual ~ForwardSink() = default;
  virtual bool on_head(const ForwardHead& head) = 0;
  virtual bool on_body(std::string_view piece) = 0;
};

struct ForwardError {
  enum class Stage {
    Request,    // no response head: connect, DNS, TLS, invalid request, redirects
    Body,       // the head arrived, reading the body failed
    Stopped,    // the sink asked to stop
    TimedOut,   // no head within the head deadline, or the body idle past the idle deadline
    Cancelled,  // the client was shut down under the exchange
  };
  Stage stage = Stage::Request;
  std::string message;
};

// The HTTP client of one tunnel link, shared by its requests: keeps connections open for
// reuse, follows at most 10 redirects within the origin a request was sent to (one to
// another origin is the reply), verifies TLS against the system's trusted roots, and ends
// an exchange whose reply head or body stalls past the gate's deadlines. Any method token
// is sent as given.
class ForwardClient {
 public:
  // Without a gate, one of its own with the default limits.
  explicit ForwardClient(std::shared_ptr<ForwardGate> gate = nullptr);
  ~ForwardClient();
  ForwardClient(const ForwardClient&) = delete;
  ForwardClient& operator=(const ForwardClient&) = delete;

  // Arguments by value: from a coroutine pass std::move(named local).
  awaitable<boost::system::result<void, ForwardError>> send(std::string method, std::string url,
                                                            net::Headers headers, std::string body,
                                                            ForwardSink& sink);

  // Closes every connection, kept or in use: exchanges under way fail, later ones are
  // refused. For the end of the tunnel; sends are not cancellable one by one.
  void shutdown();

  // Connections open and waiting for the next request.
  std::size_t idle_connections() const;
  const std::shared_ptr<ForwardGate>& gate() const { return gate_; }

  struct Pool;

 private:
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<ForwardGate> gate_;
};

}  // namespace zorvane::network
