#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "net/http_client.h"

namespace zorvane::net {

// What a reply leads to when redirects are followed: the reply itself is the answer, the
// request to send next, or a refusal to go on.
struct RedirectAnswer {};  // not a redirect to follow: the reply is the caller's
using RedirectStep = std::variant<RedirectAnswer, HttpRequest, HttpError>;

// The redirect rules on values alone: `request` was answered with `status` and `location`
// after `followed` earlier redirects. The next request keeps the method unless 303 (not
// HEAD) or 301/302 after POST turn it into a body-less GET; it loses the credential headers
// when it goes to another origin; https never goes to http; a body that holds a secret
// never goes to another origin.
RedirectStep next_redirect(const HttpRequest& request, unsigned status,
                           const std::optional<std::string>& location, int followed);

// The rules both clients share.
bool is_redirect(unsigned status);
// The URL that `location` names from `url`, without a fragment; nothing when either does
// not parse or it does not resolve.
std::optional<std::string> resolve_location(const std::string& url, const std::string& location);
// A 303 (not after HEAD), or a 301/302 after POST, turns the request into a body-less GET.
bool redirect_turns_into_get(unsigned status, std::string_view method);
// What goes with a body that the request no longer has.
void drop_body_headers(Headers& headers);
// A request that failed on a kept connection before any answer may go out once more only
// when doing it twice does no harm.
bool may_resend(std::string_view method);

}  // namespace zorvane::net
