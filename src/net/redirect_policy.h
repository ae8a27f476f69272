#pragma once

#include <optional>
#include <string>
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

}  // namespace zorvane::net
