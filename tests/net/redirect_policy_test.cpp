/*
 * Feeds a table of redirect replies to next_redirect and checks which alternative of the returned
 * variant comes back: the reply as the answer, a refusal as HttpError, or the next HttpRequest.
 * The function is called directly, so no server or runtime is needed. Each row starts from the
 * same body and headers, so outcomes differ only through the row's method, URL, status, Location,
 * redirect count and secret flag.
 */
#include "net/redirect_policy.h"

#include <gtest/gtest.h>

namespace zorvane::net {
namespace {

using verb = boost::beast::http::verb;

struct Case {
  const char* name;
  verb method;
  std::string url;
  unsigned status;
  std::optional<std::string> location;
  // Redirects already followed before this reply. The row with 10 expects a refusal while
  // max_redirects keeps its default.
  int followed = 0;
  // Matters when the body would travel to another origin: a 307 to b.example is refused, while a
  // 303 there is followed because it drops the body.
  bool secret_body = false;
  // Expected: the reply is the answer, or the next request's method and URL and whether
  // the body and credentials went along, or a refusal's text.
  enum { kAnswer, kNext, kRefused } outcome = kNext;
  // This and the next three fields are read only for kNext, so rows with another outcome can leave
  // them at their defaults.
  verb next_method = verb::get;
  std::string next_url = {};
  bool keeps_body = true;
  // False as soon as scheme, host or port differs, even for http to https on the same host; a host
  // differing only in letter case still counts as the same.
  bool keeps_credentials = true;
  // Left empty, the text goes unchecked and any HttpError passes, as in the "bad scheme" row.
  std::string refusal = {};
};

TEST(RedirectPolicyTest, Table) {
  const std::string a = "https://a.example";
  // Rows are filled by position, so a new field belongs at the end of Case. In "relative path",
  // "y#frag" against /d/x?q=1 gives /d/y: the last segment is replaced, and the old query and the
  // fragment are gone.
  const Case cases[] = {
      {"200 is the answer", verb::get, a + "/x", 200, a + "/y", 0, false, Case::kAnswer},
      {"304 is the answer", verb::get, a + "/x", 304, a + "/y", 0, false, Case::kAnswer},
      {"no location", verb::get, a + "/x", 302, std::nullopt, 0, false, Case::kAnswer},
      {"relative path", verb::get, a + "/d/x?q=1", 302, "y#frag", 0, false, Case::kNext, verb::get,
       a + "/d/y"},
      {"307 keeps POST and body", verb::post, a + "/x", 307, "/y", 0, false, Case::kNext,
       verb::post, a + "/y", true},
      {"308 keeps PUT", verb::put, a + "/x", 308, "/y", 0, false, Case::kNext, verb::put, a + "/y",
       true},
      {"303 turns POST into GET", verb::post, a + "/x", 303, "/y", 0, false, Case::kNext, verb::get,
       a + "/y", false},
      {"301 turns POST into GET", verb::post, a + "/x", 301, "/y", 0, false, Case::kNext, verb::get,
       a + "/y", false},
      {"302 keeps PUT", verb::put, a + "/x", 302, "/y", 0, false, Case::kNext, verb::put, a + "/y",
       true},
      {"303 keeps HEAD", verb::head, a + "/x", 303, "/y", 0, false, Case::kNext, verb::head,
       a + "/y", true},
      {"other host drops credentials", verb::get, a + "/x", 302, "https://b.example/y", 0, false,
       Case::kNext, verb::get, "https://b.example/y", true, false},
      {"other port drops credentials", verb::get, a + "/x", 302, "https://a.example:8443/y", 0,
       false, Case::kNext, verb::get, "https://a.example:8443/y", true, false},
      {"host case is the same origin", verb::get, a + "/x", 302, "https://A.EXAMPLE/y", 0, false,
       Case::kNext, verb::get, "https://A.EXAMPLE/y", true, true},
      {"http to https drops credentials", verb::get, "http://a.example/x", 302,
       "https://a.example/y", 0, false, Case::kNext, verb::get, "https://a.example/y", true, false},
      {"https to http refused", verb::get, a + "/x", 302, "http://a.example/y", 0, false,
       Case::kRefused, verb::get, "", false, true, "Redirect from https to http refused"},
      {"secret body to another origin refused", verb::post, a + "/x", 307, "https://b.example/y", 0,
       true, Case::kRefused, verb::get, "", false, true,
       "Redirect to another origin would re-send credentials"},
      {"secret body to the same origin", verb::post, a + "/x", 307, "/y", 0, true, Case::kNext,
       verb::post, a + "/y", true},
      {"secret body dropped by 303", verb::post, a + "/x", 303, "https://b.example/y", 0, true,
       Case::kNext, verb::get, "https://b.example/y", false, false},
      {"limit reached", verb::get, a + "/x", 302, "/y", 10, false, Case::kRefused, verb::get, "",
       false, true, "Too many redirects"},
      {"bad scheme", verb::get, a + "/x", 302, "ftp://a.example/y", 0, false, Case::kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    req.method = c.method;
    req.url = c.url;
    // Set for GET and HEAD too, so keeps_body is true in those rows as well.
    req.body = "payload";
    req.body_holds_secret = c.secret_body;
    req.headers = {{"Authorization", "Bearer t"},
                   {"Content-Type", "text/plain"},
                   {"Cookie", "c=1"},
                   {"Agent-Id", "a"},
                   {"X-Other", "kept"}};
    auto step = next_redirect(req, c.status, c.location, c.followed);
    switch (c.outcome) {
      case Case::kAnswer:
        EXPECT_TRUE(std::holds_alternative<RedirectAnswer>(step));
        break;
      case Case::kRefused: {
        auto* error = std::get_if<HttpError>(&step);
        // Stops the whole test, not just this row, because error is dereferenced below.
        ASSERT_NE(error, nullptr);
        if (!c.refusal.empty()) {
          EXPECT_EQ(error->message, c.refusal);
        }
        EXPECT_TRUE(error->code);
        break;
      }
      case Case::kNext: {
        auto* next = std::get_if<HttpRequest>(&step);
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(next->method, c.next_method);
        EXPECT_EQ(next->url, c.next_url);
        EXPECT_EQ(next->body, c.keeps_body ? "payload" : "");
        // Compares names exactly, so the next request must keep their original letter case.
        auto has = [&](std::string_view name) {
          for (const auto& [k, v] : next->headers)
            if (k == name) return true;
          return false;
        };
        EXPECT_EQ(has("Authorization"), c.keeps_credentials);
        EXPECT_EQ(has("Cookie"), c.keeps_credentials);
        EXPECT_EQ(has("Agent-Id"), c.keeps_credentials);
        // Describes the body, so it must go when the body goes.
        EXPECT_EQ(has("Content-Type"), c.keeps_body);
        EXPECT_TRUE(has("X-Other"));
        break;
      }
    }
  }
  // Zero: redirects are not followed at all.
  HttpRequest off;
  off.url = a + "/x";
  off.max_redirects = 0;
  // The 302 and its Location would otherwise be followed; a limit of zero yields the reply itself,
  // not a "Too many redirects" error.
  EXPECT_TRUE(std::holds_alternative<RedirectAnswer>(next_redirect(off, 302, a + "/y", 0)));
}

}  // namespace
}  // namespace zorvane::net
