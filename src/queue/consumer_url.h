#pragma once

#include <boost/system/result.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvane::queue {

inline constexpr const char* kCommandControlSubscriptionType = "Key_Shared";
inline constexpr const char* kCommandControlReceiverQueueSize = "50";

// Ten characters drawn uniformly from [A-Za-z0-9] with an OS-seeded generator; a new one
// for every connection attempt.
std::string get_subscription_name();

// application/x-www-form-urlencoded form of one name or value.
std::string form_urlencode(std::string_view text);

// "{base}/{topic}/{subscription}?name=value&..." with each name and value form-encoded,
// in the order given. Fails (with a text) when the result is not a URL, or when the
// topic would smuggle in a query or fragment of its own.
boost::system::result<std::string, std::string> build_consumer_url(
    std::string_view base, std::string_view topic, std::string_view subscription,
    const std::vector<std::pair<std::string, std::string>>& params);

// The command-and-control consumer URL for a topic and its token.
boost::system::result<std::string, std::string> command_control_consumer_url(
    std::string_view base, std::string_view channel, std::string_view token,
    std::string_view subscription);

}  // namespace zorvane::queue
