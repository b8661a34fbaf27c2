/*
 * Checks the lenient object reader against a table of inputs, recording each callback call as
 * index=raw text or the error message. Also checks that the typed Decode functions leave their
 * outputs untouched on null and on refused input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/json.h"

namespace qv::json {
namespace {

TEST(ReadLenientObject, MatchesFieldsLikeAStandardDecoder) {
  // "Name" comes after "name", so an exact "Name" in the text must win over the case-insensitive
  // match already found at index 1.
  const std::string_view fields[] = {"id", "name", "Name"};
  struct Case {
    const char* name;
    const char* text;
    bool refuseUnknown;
    const char* want;  // the calls "field=raw;" or "error: <text>"
  };
  const Case cases[] = {
      {"any letter case", R"({"ID": "a", "nAmE": 1})", true, R"(0="a";1=1;)"},
      {"exact match preferred", R"({"Name": true})", true, "2=true;"},
      {"repeated name reported again", R"({"id": 1, "id": 2})", true, "0=1;0=2;"},
      {"unknown refused", R"({"id": 1, "extra": {}})", true,
       R"(error: json: unknown field "extra")"},
      {"unknown skipped", R"({"extra": [1, 2], "id": 3})", false, "0=3;"},
      {"not an object", R"([1])", true, "error: json: cannot unmarshal array into an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    // Each callback call appends the field index and the raw value text, in the order the members
    // appear.
    Result<size_t> n = ReadLenientObject(
        c.text, fields, c.refuseUnknown, [&](size_t field, std::string_view raw) -> Error {
          got += std::to_string(field) + "=" + std::string(raw) + ";";
          return nullptr;
        });
    if (!n) got = "error: " + n.error().Text();
    EXPECT_EQ(got, c.want);
  }
  // Bytes after the object are not read: 9 is the length of {"id": 1}, the offset just past its
  // closing brace.
  Result<size_t> n = ReadLenientObject(R"({"id": 1} trailing)", fields, true,
                                       [](size_t, std::string_view) -> Error { return nullptr; });
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 9u);
}

TEST(DecodeTyped, RefusesWrongTypesAndHugeNumbers) {
  std::string s = "kept";
  // A null value counts as absent: no error, and the string keeps its old value.
  EXPECT_FALSE(DecodeString("null", "name", &s));
  EXPECT_EQ(s, "kept");
  EXPECT_EQ(DecodeString("1", "name", &s).Text(),
            R"(json: cannot unmarshal number into field "name" of type string)");
  double d = 0;
  EXPECT_FALSE(DecodeDouble("2.5", "t", &d));
  EXPECT_EQ(d, 2.5);
  // 1e400 does not fit a double, so parsing fails before the member is looked at and d stays 2.5.
  EXPECT_EQ(DecodeDouble("1e400", "t", &d).Text(), "json: number 1e400 is out of range");
  EXPECT_EQ(d, 2.5);
  std::vector<std::string> list;
  EXPECT_FALSE(DecodeStrings(R"(["a","b"])", "l", &list));
  EXPECT_EQ(list.size(), 2u);
  // A number among the strings refuses the whole list; list is only replaced after every element
  // has passed.
  EXPECT_TRUE(DecodeStrings(R"(["a",1])", "l", &list));
}

}  // namespace
}  // namespace qv::json
