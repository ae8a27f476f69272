/*
 * Turns a base address, a topic, a subscription name and name/value pairs into one URL string. The
 * command-and-control form supplies its fixed parameters and the token to the general builder,
 * which joins the path, parses it as a check, and only then appends the encoded pairs.
 * Subscription names are drawn separately and passed in by the caller.
 */
#include "queue/consumer_url.h"

#include <fmt/format.h>

#include <boost/url.hpp>
#include <random>

namespace zorvane::queue {

namespace urls = boost::urls;

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Characters that form encoding leaves as they are; space becomes "+".
constexpr urls::grammar::lut_chars kFormSafe =
    urls::grammar::lut_chars(urls::grammar::alnum_chars) + urls::grammar::lut_chars("*-._");

}  // namespace

std::string get_subscription_name() {
  // Each thread has its own generator, so drawing needs no lock. It is seeded on the thread's
  // first call, and later calls continue its sequence.
  thread_local std::mt19937_64 generator{[] {
    std::random_device os;
    std::seed_seq seed{os(), os(), os(), os(), os(), os(), os(), os()};
    return std::mt19937_64(seed);
  }()};
  // Both bounds are inclusive, hence the minus one: 62 characters give the indexes 0 to 61.
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string name;
  for (int i = 0; i < 10; ++i) name += kAlphabet[pick(generator)];
  return name;
}

std::string form_urlencode(std::string_view text) {
  urls::encoding_opts opts;
  opts.space_as_plus = true;
  return urls::encode(text, kFormSafe, opts);
}

boost::system::result<std::string, std::string> build_consumer_url(
    std::string_view base, std::string_view topic, std::string_view subscription,
    const std::vector<std::pair<std::string, std::string>>& params) {
  using Result = boost::system::result<std::string, std::string>;
  std::string text = fmt::format("{}/{}/{}", base, topic, subscription);
  auto parsed = urls::parse_absolute_uri(text);
  if (!parsed)
    return Result(boost::system::in_place_error,
                  fmt::format("invalid URL: {}", parsed.error().message()));
  // A "?" in the topic would end the path early: topic "a?b" with subscription "s" parses as path
  // ".../a" and query "b/s", which takes the subscription out of the path.
  if (parsed->has_query() || parsed->has_fragment()) {
    return Result(boost::system::in_place_error,
                  "invalid URL: the topic may not carry a query or fragment");
  }
  urls::url url(*parsed);
  auto query = url.encoded_params();
  for (const auto& [name, value] : params) {
    // Already encoded, so that "+" and "/" in a token reach the queue as %2B and %2F.
    std::string encoded_name = form_urlencode(name);
    std::string encoded_value = form_urlencode(value);
    // The view only refers to the two strings; append copies their text into the URL before they
    // go out of scope, and keeps the existing percent escapes instead of escaping them again.
    query.append(urls::param_pct_view(encoded_name, encoded_value));
  }
  return Result(boost::system::in_place_value, std::string(url.buffer()));
}

boost::system::result<std::string, std::string> command_control_consumer_url(
    std::string_view base, std::string_view channel, std::string_view token,
    std::string_view subscription) {
  return build_consumer_url(base, channel, subscription,
                            {{"subscriptionType", kCommandControlSubscriptionType},
                             {"receiverQueueSize", kCommandControlReceiverQueueSize},
                             {"token", std::string(token)}});
}

}  // namespace zorvane::queue
