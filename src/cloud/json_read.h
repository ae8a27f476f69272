#pragma once

#include <boost/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace zorvane::cloud {

// Small readers for records decoded from JSON: a missing member or one of the wrong JSON
// type is a failed conversion; members nobody asked for are ignored.
inline std::optional<std::string> string_member(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

inline std::optional<bool> bool_member(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return v->get_bool();
}

inline const boost::json::object* object_member(const boost::json::object& o,
                                                std::string_view key) {
  auto* v = o.if_contains(key);
  return v == nullptr ? nullptr : v->if_object();
}

inline std::optional<boost::json::value> parse_json(std::string_view text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec) return std::nullopt;
  return v;
}

}  // namespace zorvane::cloud
