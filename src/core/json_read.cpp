/*
 * Reads typed members out of parsed JSON and parses text either leniently or with repeated member
 * names refused. The typed readers look a key up and test the stored type, so absence and a wrong
 * type give the same empty result. The strict path goes over the text twice: json::parse builds
 * the document, then a second parser with DuplicateCheck as its handler looks for repeats, which
 * the finished document can no longer show.
 */
#include "core/json_read.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <set>
#include <vector>

namespace zorvane {

using boost::system::error_code;

namespace json = boost::json;

namespace {

// Only looks for a member named twice in one object; builds nothing.
class DuplicateCheck {
 public:
  // basic_parser requires these four limits of its handler; the largest size_t means no limit
  // here.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // Set just before parsing is stopped, and still readable from the handler afterwards.
  std::optional<std::string> duplicate;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t, error_code&) { return true; }
  bool on_object_begin(error_code&) {
    keys_.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    keys_.pop_back();
    return true;
  }
  bool on_string_part(json::string_view, std::size_t, error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, error_code&) { return true; }
  bool on_key_part(json::string_view s, std::size_t, error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  // The parser may deliver a name in pieces, with the last one here, so key_ holds the full name
  // only after this append. Names are compared within the innermost open object: {"a":{"a":1}}
  // passes, while {"a":1,"a":2} stops at the second "a".
  bool on_key(json::string_view s, std::size_t, error_code& ec) {
    key_.append(s.data(), s.size());
    bool fresh = keys_.back().insert(key_).second;
    if (!fresh) {
      duplicate = key_;
      // A handler that returns false must also set an error; the code chosen is not reported, as
      // find_duplicate_member reads only `duplicate`.
      ec = json::error::syntax;
      return false;
    }
    key_.clear();
    return true;
  }
  bool on_number_part(json::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, error_code&) { return true; }
  bool on_uint64(std::uint64_t, json::string_view, error_code&) { return true; }
  bool on_double(double, json::string_view, error_code&) { return true; }
  bool on_bool(bool, error_code&) { return true; }
  bool on_null(error_code&) { return true; }
  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }

 private:
  // One set of names per open object, innermost last, so closing an object brings back its
  // parent's names.
  std::vector<std::set<std::string>> keys_;
  std::string key_;
};

}  // namespace

std::optional<std::string> string_member(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

std::optional<bool> bool_member(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return v->get_bool();
}

std::optional<std::int64_t> int64_member(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (v == nullptr) return std::nullopt;
  return to_int64(*v);
}

// The pointer refers into `o`, so it must not outlive `o` or a change to it.
const json::object* object_member(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v == nullptr ? nullptr : v->if_object();
}

const json::array* array_member(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v == nullptr ? nullptr : v->if_array();
}

std::optional<std::int64_t> to_int64(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  // 9223372036854775807 still fits; one more gives nothing instead of wrapping negative. A number
  // stored as a double, such as 5.0, also gives nothing.
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v.get_uint64());
  }
  return std::nullopt;
}

std::optional<json::value> parse_json(std::string_view text) {
  error_code ec;
  auto v = json::parse(text, ec);
  if (ec) return std::nullopt;
  return v;
}

boost::system::result<json::value, std::string> parse_json_strict(std::string_view text) {
  error_code ec;
  json::value doc = json::parse(json::string_view(text.data(), text.size()), ec);
  using Result = boost::system::result<json::value, std::string>;
  // Syntax errors are reported first, so the duplicate search runs only on text that has already
  // parsed.
  if (ec) return Result(boost::system::in_place_error, ec.message());
  if (auto dup = find_duplicate_member(text)) {
    return Result(boost::system::in_place_error, fmt::format("duplicate member \"{}\"", *dup));
  }
  return Result(boost::system::in_place_value, std::move(doc));
}

std::optional<std::string> find_duplicate_member(std::string_view text) {
  json::basic_parser<DuplicateCheck> parser{json::parse_options{}};
  error_code ec;
  // false says that no more input follows. `ec` is left unread: a syntax error merely ends the
  // search.
  parser.write_some(false, text.data(), text.size(), ec);
  return parser.handler().duplicate;
}

}  // namespace zorvane
