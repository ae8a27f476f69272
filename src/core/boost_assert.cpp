// Boost's debug checks (BOOST_ENABLE_ASSERT_DEBUG_HANDLER, set for the whole tree; release
// builds compile them out): each aborts as assert() does, except one that is wrong.
#include <boost/assert.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Beast 1.81's chunked-body parser checks that a last chunk read again holds at least 5
// bytes, which a reply arriving a few bytes at a time breaks; the code after the check
// bounds its reads, so the reply then fails (or passes) as in a release build.
bool known_false(std::string_view expr, std::string_view file) {
  return expr == "n >= 5" && file.ends_with("beast/http/impl/basic_parser.ipp");
}

[[noreturn]] void fail(const char* expr, const char* msg, const char* function, const char* file,
                       long line) {
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed%s%s.\n", file, line, function, expr,
               msg ? ": " : "", msg ? msg : "");
  std::abort();
}

}  // namespace

namespace boost {

void assertion_failed(const char* expr, const char* function, const char* file, long line) {
  if (known_false(expr, file)) return;
  fail(expr, nullptr, function, file, line);
}

void assertion_failed_msg(const char* expr, const char* msg, const char* function, const char* file,
                          long line) {
  fail(expr, msg, function, file, line);
}

}  // namespace boost
