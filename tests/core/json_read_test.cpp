/*
 * Runs the JSON readers over small literal texts: the strict parser, the lenient one, and the
 * member readers that pick a typed value out of a parsed object. A parse reports failure in its
 * return value, so each test checks that before it touches the contents. The member readers answer
 * a failed lookup with nullopt for plain values and with nullptr for objects and arrays.
 */
#include "core/json_read.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace zorvane {
namespace {

TEST(JsonReadTest, StrictParsingRefusesAMemberNamedTwiceInAnyOneObject) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  };
  // Names count per object: the first text has "a" in four different objects and passes. The
  // refused ones repeat a name at the top level, in a nested object with another member in
  // between, and in the second element of an array.
  const Case cases[] = {
      {R"({"a":1,"b":{"a":2},"c":[{"a":3},{"a":4}]})", nullptr},
      {R"({"a":1,"a":2})", "duplicate member \"a\""},
      {R"({"x":{"k":1,"y":{},"k":2}})", "duplicate member \"k\""},
      {R"([{"k":1},{"k":1,"k":1}])", "duplicate member \"k\""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_strict(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(parsed.has_value()) << c.text;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
  }
  // A syntax error is the parser's own text, not a duplicate.
  auto broken = parse_json_strict(R"({"a":1,"a":)");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().find("duplicate"), std::string::npos);
  // The lenient reader keeps the last of duplicates, as Boost.JSON does.
  auto lenient = parse_json(R"({"a":1,"a":2})");
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(lenient->get_object().at("a").as_int64(), 2);
}

TEST(JsonReadTest, MemberReadersTakeOnlyTheirOwnJsonType) {
  auto doc =
      parse_json(R"({"s":"x","b":true,"i":-3,"u":18446744073709551615,"o":{},"a":[1],"n":null})");
  // get_object needs the value to be an object, so the test stops here if it is not.
  ASSERT_TRUE(doc && doc->is_object());
  const auto& o = doc->get_object();
  EXPECT_EQ(string_member(o, "s"), "x");
  EXPECT_EQ(bool_member(o, "b"), true);
  EXPECT_EQ(int64_member(o, "i"), -3);
  EXPECT_NE(object_member(o, "o"), nullptr);
  EXPECT_NE(array_member(o, "a"), nullptr);
  // Wrong type, missing, or an integer beyond 64 signed bits: nothing.
  EXPECT_EQ(string_member(o, "b"), std::nullopt);
  EXPECT_EQ(bool_member(o, "s"), std::nullopt);
  EXPECT_EQ(int64_member(o, "u"), std::nullopt);
  EXPECT_EQ(int64_member(o, "s"), std::nullopt);
  EXPECT_EQ(object_member(o, "a"), nullptr);
  EXPECT_EQ(array_member(o, "o"), nullptr);
  EXPECT_EQ(string_member(o, "missing"), std::nullopt);
  // A null member is present, yet reads the same as a missing one.
  EXPECT_EQ(string_member(o, "n"), std::nullopt);
  EXPECT_FALSE(parse_json("{").has_value());
}

}  // namespace
}  // namespace zorvane
