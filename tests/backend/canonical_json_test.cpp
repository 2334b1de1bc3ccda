// Canonical JSON against hand-written bytes: key order, separators, and escapes of non-ASCII text
// including characters beyond the Basic Multilingual Plane.
#include "util/canonical_json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/app_error.h"

namespace tavrin {
namespace {

using Json = nlohmann::ordered_json;

TEST(CanonicalJson, WritesTheOneFixedText) {
  struct Case {
    Json value;
    std::string expected;
  };
  const Case cases[] = {
      {Json::parse(R"({"b": 1, "a": [true, false, null], "c": {"y": "x", "x": -5}})"),
       R"({"a": [true, false, null], "b": 1, "c": {"x": -5, "y": "x"}})"},
      {Json::object(), "{}"},
      {Json::array(), "[]"},
      {Json::array({-123456789012345LL, "single"}), R"([-123456789012345, "single"])"},
      // Keys sort by code point: "Z" < "z" < "é" < "😀".
      {Json::parse("{\"\xF0\x9F\x98\x80\": 0, \"\xC3\xA9\": 1, \"z\": 2, \"Z\": 3}"),
       R"({"Z": 3, "z": 2, "\u00e9": 1, "\ud83d\ude00": 0})"},
      {Json("\xE6\x97\xA5\xE6\x9C\xAC Zo\xC3\xAB"), R"("\u65e5\u672c Zo\u00eb")"},
      {Json(std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f", 14)), R"("q\"b\\s/\b\f\n\r\t\u0001\u001f\u007f")"},
      {Json("\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"), R"("\ud83d\ude00 \udbff\udfff")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canonical_json(c.value), c.expected) << c.value.dump();
    EXPECT_EQ(canonical_json(nlohmann::json(c.value)), c.expected) << "unordered input";
  }
}

TEST(CanonicalJson, RefusesTextThatIsNotUtf8) {
  for (const char* text : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"}) {
    EXPECT_THROW(canonical_json(Json::array({std::string(text)})), AppError) << text;
  }
}

}  // namespace
}  // namespace tavrin
