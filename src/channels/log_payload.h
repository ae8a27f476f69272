#pragma once

#include <boost/json/object.hpp>
#include <string>
#include <string_view>

namespace zorvane::channels {

// The name under which a program's log channel is granted and kept.
std::string log_channel_name(std::string_view program_id);

// {"payload": base64 of {"body":message,"createdAt":nanoseconds}} for one log line.
// "createdAt" is null when the timestamp is not RFC 3339 or its nanoseconds since the
// epoch do not fit in 64 signed bits; an offset other than UTC gives the same instant.
boost::json::object create_payload(std::string_view message, std::string_view timestamp);

// The compact JSON text of create_payload, as sent in one text frame.
std::string create_payload_text(std::string_view message, std::string_view timestamp);

}  // namespace zorvane::channels
