/*
 * Checks the encoder's bytes against encoding/json's rules for strings, floats, key order and
 * indentation, and parses every output back to confirm it matches the input. A helper runs the
 * deepest documents the reader accepts on a 1 MiB stack, which shows the writer does not recurse
 * once per level. NaN and infinite floats must make encoding fail rather than produce text.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "internal/base/json.h"
#include "internal/base/utf8.h"

namespace qv::json {
namespace {

// Expected bytes follow encoding/json's rules for Go strings.
TEST(JSONWriter, StringsMatchGo) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "hello", R"("hello")"},
      {"html characters", "<a href=\"x\">&</a>",
       R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      {"one invalid byte",
       "bad\xff"
       "byte",
       R"("bad\ufffdbyte")"},
      {"each byte of a truncated character", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"encoded surrogate half", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"controls", std::string("\x00\x01\b\f\n\r\t\x1f\x7f", 9),
       "\"\\u0000\\u0001\\b\\f\\n\\r\\t\\u001f\x7f\""},
      {"quote, backslash and slash", "q\"b\\s/", R"("q\"b\\s/")"},
      {"valid non-ASCII kept", "h\xc3\xa9llo \xe4\xb8\x96 \xf0\x9f\x98\x80 \xef\xbf\xbd",
       "\"h\xc3\xa9llo \xe4\xb8\x96 \xf0\x9f\x98\x80 \xef\xbf\xbd\""},
      {"empty", "", R"("")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = Marshal(Value(c.in));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
    // The text reads back as the string with each invalid byte replaced.
    Result<Value> back = Parse(*got);
    ASSERT_TRUE(back);
    // Parsing replaces invalid bytes the same way, so the round trip equals ReplaceInvalidUTF8 of
    // the input, not the input itself.
    EXPECT_EQ(back->get<std::string>(), ReplaceInvalidUTF8(c.in));
  }
  // With escapeHTML off, <, & and > are copied as they are.
  std::string noHTML;
  AppendQuoted(&noHTML, "<&>", false);
  EXPECT_EQ(noHTML, R"("<&>")");
}

TEST(JSONWriter, FloatsMatchGo) {
  struct Case {
    double in;
    const char* want;
  };
  // Traced through FormatFloat, 2.5e-5 first prints as 2.5e-05, giving the digits "25" and
  // exponent -5, hence "0.", four zeros, then "25". 1e-7 prints as 1e-07 and loses the exponent's
  // leading zero. 9007199254740993.0 cannot be held exactly and becomes ...992 at compile time.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0.0"},  // "-0" would read back as the integer 0
      {1, "1"},
      {5.0, "5"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-1234.5678, "-1234.5678"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {2.5e-5, "0.000025"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloat(c.in), c.want);
    EXPECT_EQ(*Marshal(Value(c.in)), c.want);
    // What is written reads back as the same value, sign of zero included.
    Result<Value> back = Parse(c.want);
    ASSERT_TRUE(back) << back.error().Text();
    // get<double> also reads integers such as "1", which Parse types as unsigned.
    EXPECT_EQ(back->get<double>(), c.in);
    EXPECT_EQ(std::signbit(back->get<double>()), std::signbit(c.in));
  }
}

TEST(JSONWriter, Documents) {
  Value doc = {{"b", 1},
               {"a", {true, nullptr, "x"}},
               {"c", Value::object()},
               {"d", Value::array()},
               {"_", -2},
               {"\xc3\xa9", 1.5},
               {"B", "<"}};
  WriteOptions twoSpaces;
  twoSpaces.indent = "  ";
  WriteOptions tabsAndLF;
  tabsAndLF.indent = "\t";
  tabsAndLF.finalNewline = true;
  struct Case {
    const char* name;
    WriteOptions opts;
    std::string want;
  };
  // Value keeps keys in byte order, so "B" and "_" come before the lowercase names and the
  // two-byte "é" comes last. Empty containers stay "{}" and "[]" even when indented.
  const Case cases[] = {
      {"compact, keys in byte order", WriteOptions(),
       R"({"B":"\u003c","_":-2,"a":[true,null,"x"],"b":1,"c":{},"d":[],"é":1.5})"},
      {"indented", twoSpaces,
       "{\n  \"B\": \"\\u003c\",\n  \"_\": -2,\n  \"a\": [\n    true,\n    null,\n    \"x\"\n  ],\n"
       "  \"b\": 1,\n  \"c\": {},\n  \"d\": [],\n  \"\xc3\xa9\": 1.5\n}"},
      {"indented with a final line feed", tabsAndLF,
       "{\n\t\"B\": \"\\u003c\",\n\t\"_\": -2,\n\t\"a\": [\n\t\ttrue,\n\t\tnull,\n\t\t\"x\"\n\t],\n"
       "\t\"b\": 1,\n\t\"c\": {},\n\t\"d\": [],\n\t\"\xc3\xa9\": 1.5\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = Encode(doc, c.opts);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
    Result<Value> back = Parse(*got);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, doc);
  }
  // MarshalIndent gives the two-space layout with no final line feed.
  EXPECT_EQ(*MarshalIndent(doc), cases[1].want);
  EXPECT_EQ(*MarshalIndent(Value::array()), "[]");
  EXPECT_EQ(*Marshal(Value(UINT64_MAX)), "18446744073709551615");
  EXPECT_EQ(*Marshal(Value(INT64_MIN)), "-9223372036854775808");
}

TEST(JSONWriter, OrderedValuesKeepTheirOrder) {
  OrderedValue v;
  v["zeta"] = 1;
  v["alpha"] = {{"y", 2}, {"x", 3}};
  // Insertion order holds at every level, including inside the nested object.
  EXPECT_EQ(*Marshal(v), R"({"zeta":1,"alpha":{"y":2,"x":3}})");
  EXPECT_EQ(*MarshalIndent(v),
            "{\n  \"zeta\": 1,\n  \"alpha\": {\n    \"y\": 2,\n    \"x\": 3\n  }\n}");
}

// Runs f on a thread whose stack is 1 MiB, as small as the stacks of some of the program's
// threads; a walk that recurses once per nesting level overflows it long before the reader's
// depth limit.
void onSmallStack(std::function<void()> f) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 1 << 20), 0);
  pthread_t t;
  // A lambda that captures nothing converts to the plain function pointer pthread_create needs; f
  // is passed by address and stays alive because the thread is joined before returning.
  auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, run, &f), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(JSONWriter, DeepestReadableDocumentsWriteBack) {
  const size_t depth = Reader::maxDepth;
  std::string arrays = std::string(depth - 1, '[') + "[1]" + std::string(depth - 1, ']');
  std::string objects;
  for (size_t i = 0; i < depth; ++i) objects += R"({"k":)";
  objects += "null" + std::string(depth, '}');
  // The object is one level itself, so its member holds one level less.
  const std::string member =
      R"({"deep":)" + std::string(depth - 2, '[') + "[1]" + std::string(depth - 2, ']') + "}";
  onSmallStack([&] {
    // These documents have one key per object and no whitespace, so compact output reproduces each
    // input exactly.
    for (const std::string* text : {&arrays, &objects}) {
      Result<Value> v = Parse(*text);
      ASSERT_TRUE(v) << v.error().Text();
      Result<std::string> back = Marshal(*v);
      ASSERT_TRUE(back) << back.error().Text();
      EXPECT_EQ(*back, *text);
    }
    Result<Object> o = DecodeObject(member);
    ASSERT_TRUE(o) << o.error().Text();
    Result<std::string> back = Marshal(o->value);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, member);
  });
}

TEST(JSONWriter, UnsupportedValues) {
  struct Case {
    Value in;
    const char* want;
  };
  // The infinity inside an array inside an object is still reached, and it fails the whole
  // encoding.
  const Case cases[] = {
      {Value(std::nan("")), "json: unsupported value: NaN"},
      {Value{{"a", {1, std::numeric_limits<double>::infinity()}}}, "json: unsupported value: +Inf"},
      {Value(-std::numeric_limits<double>::infinity()), "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Result<std::string> got = Marshal(c.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace qv::json
