/*
 * Builds the JSON for one program log line: an inner object with the text and its time is
 * serialised, base64-encoded and wrapped as the single member of an outer object.
 */
#include "channels/log_payload.h"

#include <boost/json/serialize.hpp>

#include "core/base64.h"
#include "core/time.h"

namespace zorvane::channels {

namespace json = boost::json;

std::string log_channel_name(std::string_view program_id) {
  return "program-log-channel-" + std::string(program_id);
}

json::object create_payload(std::string_view message, std::string_view timestamp) {
  // Members in ascending key order: "body", then "createdAt".
  json::object inner;
  inner["body"] = json::string(message);
  auto instant = parse_rfc3339(timestamp);
  // Both a failed parse and a nanosecond count that cannot be represented end as an empty
  // optional, so a bad timestamp costs the line its time but never its text.
  auto nanos = instant ? unix_nanos(*instant) : std::nullopt;
  if (nanos) {
    inner["createdAt"] = *nanos;
  } else {
    inner["createdAt"] = nullptr;
  }
  json::object outer;
  outer["payload"] = base64::encode(json::serialize(inner));
  return outer;
}

std::string create_payload_text(std::string_view message, std::string_view timestamp) {
  return json::serialize(create_payload(message, timestamp));
}

}  // namespace zorvane::channels
