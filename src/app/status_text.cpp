/*
 * Turns the agent's JSON status document into aligned lines for a person. Only an object with a
 * "mode" member counts as such a document. Past that check nothing is an error: the small readers
 * replace a missing or wrongly typed member with a fallback, so a partial document still gives a
 * full text.
 */
#include <fmt/format.h>

#include <boost/json.hpp>

#include "app/status.h"
#include "core/json_read.h"
#include "core/logging.h"

namespace zorvane::app {

namespace json = boost::json;

namespace {

// A text member as shown: whatever answers on the port wrote it, so control bytes are
// escaped and cannot drive the terminal or add a line.
std::optional<std::string> shown(const json::object& o, std::string_view key) {
  auto v = string_member(o, key);
  if (!v) return std::nullopt;
  return log::escape_controls(*v);
}

std::string text_or(const json::object& o, std::string_view key, std::string_view fallback) {
  auto v = shown(o, key);
  return v ? *v : std::string(fallback);
}

// Only a JSON true counts: a missing member, or the string "true", reads as false.
bool bool_or_false(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

// The result refers into `o`, or to a static empty object that outlives the call, so callers can
// chain lookups through a missing section without a null check.
const json::object& object_or_empty(const json::object& o, std::string_view key) {
  static const json::object empty;
  auto* v = o.if_contains(key);
  return v != nullptr && v->is_object() ? v->get_object() : empty;
}

}  // namespace

std::optional<std::string> format_status_text(std::string_view status_json) {
  auto v = parse_json(status_json);
  if (!v || !v->is_object() || !v->get_object().contains("mode")) return std::nullopt;
  const auto& o = v->get_object();
  std::string out;
  const auto since = shown(o, "modeSince");
  out += fmt::format("mode:               {}{}\n", text_or(o, "mode", "unknown"),
                     since ? " since " + *since : "");
  const auto& auth = object_or_empty(o, "lastAuthorization");
  if (auto at = shown(auth, "at")) {
    const bool ok = bool_or_false(auth, "ok");
    std::string last_ok;
    // With "ok" false and no "lastOkAt" the line ends in "failed (none has succeeded)"; after a
    // success the suffix is left out.
    if (!ok) {
      auto ok_at = shown(auth, "lastOkAt");
      last_ok = ok_at ? " (last success " + *ok_at + ")" : " (none has succeeded)";
    }
    out += fmt::format("last authorization: {} {}{}\n", *at, ok ? "succeeded" : "failed", last_ok);
  } else {
    out += "last authorization: none yet\n";
  }
  const auto* programs = o.if_contains("programs");
  // Counts every array element, while the loops below skip those that are no objects.
  const std::size_t count = programs && programs->is_array() ? programs->get_array().size() : 0;
  out += fmt::format("programs:           {}\n", count);
  if (count > 0) {
    // The id column is as wide as the longest escaped id: "web" and "database" give 8, so "web"
    // gets five spaces of padding.
    std::size_t width = 0;
    for (const auto& p : programs->get_array()) {
      if (p.is_object()) width = std::max(width, text_or(p.get_object(), "id", "?").size());
    }
    for (const auto& p : programs->get_array()) {
      if (!p.is_object()) continue;
      const auto& po = p.get_object();
      // The nested {} takes the argument right after the id, so `width` must stay second in the
      // list.
      out += fmt::format("  {:<{}}  {:<10} logs {}\n", text_or(po, "id", "?"), width,
                         text_or(po, "state", "?"),
                         bool_or_false(po, "logsShipped") ? "shipped" : "not shipped");
    }
  }
  if (auto err = shown(o, "engineError")) {
    out += fmt::format("container engine:   not answering: {}\n", *err);
  }
  const auto& wg = object_or_empty(o, "wireguard");
  out += fmt::format("wireguard {}: {}\n", text_or(wg, "interface", "zorvane0"),
                     text_or(wg, "state", "unknown"));
  out += fmt::format(
      "tunnel:             {}\n",
      bool_or_false(object_or_empty(o, "tunnel"), "connected") ? "connected" : "not connected");
  return out;
}

}  // namespace zorvane::app
