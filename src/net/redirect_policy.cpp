#include "net/redirect_policy.h"

#include <algorithm>
#include <boost/beast/http/verb.hpp>
#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "net/transport.h"

namespace zorvane::net {

namespace http = boost::beast::http;
using boost::urls::grammar::ci_is_equal;

namespace {

// Headers that identify the caller: they stay with the origin they were meant for.
bool is_credential_header(std::string_view name) {
  // Names missing from this list are forwarded to other origins, so a new header that identifies
  // the caller has to be added here.
  for (std::string_view c :
       {"Authorization", "Proxy-Authorization", "Cookie", "Agent-Id", "Agent-Secret"}) {
    if (ci_is_equal(name, c)) return true;
  }
  return false;
}

HttpError refusal(boost::system::errc::errc_t code, std::string text) {
  return HttpError{make_error_code(code), std::move(text)};
}

}  // namespace

RedirectStep next_redirect(const HttpRequest& request, unsigned status,
                           const std::optional<std::string>& location, int followed) {
  if (request.max_redirects <= 0 || !is_redirect(status) || !location) return RedirectAnswer{};
  if (followed >= request.max_redirects) {
    return refusal(boost::system::errc::too_many_links, "Too many redirects");
  }
  auto target = detail::parse_target(request.url, "http", "https");
  auto next = resolve_location(request.url, *location);
  if (!target || !next) {
    return refusal(boost::system::errc::invalid_argument, "Invalid redirect location");
  }
  auto next_target = detail::parse_target(*next, "http", "https");
  if (!next_target) return refusal(boost::system::errc::invalid_argument, next_target.error());

  if (target->tls && !next_target->tls) {
    return refusal(boost::system::errc::permission_denied, "Redirect from https to http refused");
  }
  const bool other_origin = next_target->tls != target->tls ||
                            !ci_is_equal(next_target->host, target->host) ||
                            next_target->port != target->port;
  const bool to_get = redirect_turns_into_get(status, http::to_string(request.method));
  if (other_origin && !to_get && request.body_holds_secret) {
    return refusal(boost::system::errc::permission_denied,
                   "Redirect to another origin would re-send credentials");
  }
  HttpRequest out = request;
  if (to_get) {
    out.method = http::verb::get;
    out.body.clear();
    out.body_holds_secret = false;
    drop_body_headers(out.headers);
  }
  if (other_origin) {
    std::erase_if(out.headers, [](const auto& h) { return is_credential_header(h.first); });
  }
  out.url = std::move(*next);
  return out;
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string> resolve_location(const std::string& url, const std::string& location) {
  auto base = boost::urls::parse_uri(url);
  auto ref = boost::urls::parse_uri_reference(location);
  boost::urls::url next;
  if (!base || !ref || !boost::urls::resolve(*base, *ref, next)) return std::nullopt;
  next.remove_fragment();
  return std::string(next.buffer());
}

bool redirect_turns_into_get(unsigned status, std::string_view method) {
  return (status == 303 && method != "HEAD") ||
         ((status == 301 || status == 302) && method == "POST");
}

void drop_body_headers(Headers& headers) {
  std::erase_if(headers, [](const auto& h) {
    return ci_is_equal(h.first, "Content-Type") || ci_is_equal(h.first, "Content-Length") ||
           ci_is_equal(h.first, "Transfer-Encoding");
  });
}

bool may_resend(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "PUT" ||
         method == "DELETE";
}

}  // namespace zorvane::net
