// The network calls that share a file with a fuzzed parser. The targets never make them;
// these stand in for the network library, which would make each target a full build.
#include "net/http_client.h"

namespace zorvane::net {

std::optional<std::string> HttpResponse::header(std::string_view) const {
  __builtin_trap();
}

awaitable<HttpResult> http_request(HttpRequest) {
  __builtin_trap();
}

awaitable<HttpResult> http_request_unix(std::string, HttpRequest) {
  __builtin_trap();
}

awaitable<boost::system::result<std::unique_ptr<HttpStream>, HttpError>> http_stream_unix(
    std::string, HttpRequest) {
  __builtin_trap();
}

}  // namespace zorvane::net
