/*
 * Works out from values alone, without any I/O, what follows a reply that may be a redirect.
 * next_redirect first hands back replies that are not to be followed, then resolves the location
 * against the request's URL, compares the two origins, and only then edits a copy of the request.
 * Every refusal comes before that editing, so the caller gets either a complete next request or an
 * error.
 */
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

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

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
  // With max_redirects 5, a call with followed 5 is refused, whereas a limit of 0 hands the
  // redirect reply itself to the caller.
  if (followed >= request.max_redirects) {
    return refusal(boost::system::errc::too_many_links, "Too many redirects");
  }
  auto target = detail::parse_target(request.url, "http", "https");
  auto base = boost::urls::parse_uri(request.url);
  auto ref = boost::urls::parse_uri_reference(*location);
  if (!target || !base || !ref) {
    return refusal(boost::system::errc::invalid_argument, "Invalid redirect location");
  }
  boost::urls::url next;
  if (auto r = boost::urls::resolve(*base, *ref, next); !r) {
    return refusal(boost::system::errc::invalid_argument, "Invalid redirect location");
  }
  next.remove_fragment();
  auto next_target = detail::parse_target(std::string(next.buffer()), "http", "https");
  if (!next_target) return refusal(boost::system::errc::invalid_argument, next_target.error());

  if (target->tls && !next_target->tls) {
    return refusal(boost::system::errc::permission_denied, "Redirect from https to http refused");
  }
  // parse_target has filled in default ports, so an https URL without a port and one with :443
  // share an origin. Going from http to https on the same host changes it.
  const bool other_origin = next_target->tls != target->tls ||
                            !ci_is_equal(next_target->host, target->host) ||
                            next_target->port != target->port;
  const bool to_get = (status == 303 && request.method != http::verb::head) ||
                      ((status == 301 || status == 302) && request.method == http::verb::post);
  // A switch to GET drops the body, so a 303 passes here even when the old body held a secret.
  if (other_origin && !to_get && request.body_holds_secret) {
    return refusal(boost::system::errc::permission_denied,
                   "Redirect to another origin would re-send credentials");
  }
  HttpRequest out = request;
  if (to_get) {
    out.method = http::verb::get;
    out.body.clear();
    out.body_holds_secret = false;
    std::erase_if(out.headers, [](const auto& h) {
      return ci_is_equal(h.first, "Content-Type") || ci_is_equal(h.first, "Content-Length") ||
             ci_is_equal(h.first, "Transfer-Encoding");
    });
  }
  if (other_origin) {
    std::erase_if(out.headers, [](const auto& h) { return is_credential_header(h.first); });
  }
  out.url = std::string(next.buffer());
  return out;
}

}  // namespace zorvane::net
