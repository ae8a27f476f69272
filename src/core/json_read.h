#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/system/result.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane {

// Readers for records decoded from JSON, shared by every area: a missing member or one of
// the wrong JSON type reads as nothing; members nobody asked for are ignored.

std::optional<std::string> string_member(const boost::json::object& o, std::string_view key);
std::optional<bool> bool_member(const boost::json::object& o, std::string_view key);
// An integer that fits in 64 signed bits (the engine writes some as unsigned).
std::optional<std::int64_t> int64_member(const boost::json::object& o, std::string_view key);
const boost::json::object* object_member(const boost::json::object& o, std::string_view key);
const boost::json::array* array_member(const boost::json::object& o, std::string_view key);

// `v` as a signed 64-bit integer, whether Boost.JSON stored it signed or unsigned.
std::optional<std::int64_t> to_int64(const boost::json::value& v);

// The document, or nothing when it is not JSON. Of a member named twice the last is kept.
std::optional<boost::json::value> parse_json(std::string_view text);

// For formats where a member named twice is an error (Boost.JSON would silently keep the
// last): the document, or the parser's error text, or "duplicate member \"<name>\"".
boost::system::result<boost::json::value, std::string> parse_json_strict(std::string_view text);

// The first member named twice in one object, read up to the first syntax error.
std::optional<std::string> find_duplicate_member(std::string_view text);

}  // namespace zorvane
