#pragma once

// One HTTP/1.1 exchange on a connected stream (the request written, the reply read), shared
// by the TCP and the Unix-socket clients.

#include <memory>
#include <string>

#include "net/http_client.h"
#include "net/transport.h"

namespace zorvane::net::detail {

error_code invalid_argument();

// The error of a failed step; a fired time limit reads as a timeout.
HttpError make_error(const error_code& ec, const Abort& abort);

// Clears the abort action before the stream it refers to goes away.
struct AbortScope {
  std::shared_ptr<Abort> abort;
  ~AbortScope() { abort->action = nullptr; }
};

// The request head and body as sent. Header names and values come from our callers, but a
// CR or LF in one would split the message, so such requests are refused.
struct Serialized {
  std::string bytes;
  std::string error;  // non-empty: the request cannot be sent
};

Serialized serialize(const HttpRequest& request, const std::string& host_header,
                     const std::string& target);

// What an exchange leaves of its connection.
struct Aftermath {
  bool reusable = false;          // the response ended where it said and nothing followed
  bool nothing_received = false;  // failed before any byte of a response arrived
};

// Writes `raw` and reads the reply: a 2xx body to the request's sink when it has one, any
// other body in memory up to its limit (a reply that is not 2xx: its first 64 KiB).
awaitable<HttpResult> exchange(Socket& stream, const std::string& raw, const HttpRequest& request,
                               const Abort& abort, IdleWatchdog& idle, Aftermath& after);
awaitable<HttpResult> exchange(TlsStream& stream, const std::string& raw,
                               const HttpRequest& request, const Abort& abort, IdleWatchdog& idle,
                               Aftermath& after);

}  // namespace zorvane::net::detail
