/*
 * Checks the JSON and display forms of one table of values side by side, then decodes a JSON text,
 * re-encodes it and probes the decoder's refusals.
 */
#include "internal/jsruntime/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qv::jsruntime {
namespace {

TEST(Value, JSONAndDisplayForms) {
  struct Case {
    const char* name;
    Value v;
    const char* json;  // nullptr: no JSON form
    const char* display;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Each case gives both expected forms; a null json means EncodeJSON must fail, while DisplayText
  // must still produce the display text. The function case uses a null callable, since only its
  // kind is read.
  const Case cases[] = {
      {"text with markup", Value::String("a<b>&\u2028"), R"("a\u003cb\u003e\u0026\u2028")",
       "a<b>&\u2028"},
      {"integer", Value::Number(42), "42", "42"},
      {"fraction", Value::Number(0.1), "0.1", "0.1"},
      {"large", Value::Number(1e21), "1e+21", "1e+21"},
      {"large integer shown whole", Value::Number(1e18), "1000000000000000000",
       "1000000000000000000"},
      {"not finite", Value::Number(inf), nullptr, "+Inf"},
      {"truth", Value::Bool(false), "false", "false"},
      {"null", Value::Null(), "null", "null"},
      {"undefined at the top", Value(), nullptr, "undefined"},
      {"record keys sorted, undefined member as null",
       Value::Object({{"b", Value::Number(1)}, {"a", Value()}}), R"({"a":null,"b":1})",
       R"({"a":null,"b":1})"},
      {"function inside a list", Value::Array({Value::Func(nullptr)}), nullptr, "[[function]]"},
      {"other value", Value::Other("cycle"), nullptr, "[cycle]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> j = EncodeJSON(c.v);
    // A missing JSON form is checked as failure only, not by its message.
    if (c.json == nullptr) {
      EXPECT_FALSE(j);
    } else {
      ASSERT_TRUE(j) << j.error().Text();
      EXPECT_EQ(*j, c.json);
    }
    EXPECT_EQ(DisplayText(c.v), c.display);
  }
}

// Re-encoding sorts "a" before "z" and keeps 1 integral and 2.5 fractional, so the decoder's
// output matches the encoder's rules.
TEST(Value, DecodeJSONRoundTrip) {
  Result<Value> v = DecodeJSON(R"({"z":[1,2.5,"x",null,true],"a":{"n":-3}})");
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*EncodeJSON(*v), R"({"a":{"n":-3},"z":[1,2.5,"x",null,true]})");
  EXPECT_EQ(v->Get("a").Get("n").AsNumber(), -3);
  EXPECT_TRUE(v->Get("missing").IsUndefined());
  // The decoder refuses duplicate member names as well as trailing data after a complete value.
  EXPECT_FALSE(DecodeJSON(R"({"a":1,"a":2})"));
  EXPECT_FALSE(DecodeJSON("[1] x"));
}

}  // namespace
}  // namespace qv::jsruntime
