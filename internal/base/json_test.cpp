/*
 * Tests the streaming JSON reader, the whole-document parser, the strict object decoder and the
 * typed getters, each against tables of inputs with the tokens, values, errors or offsets they
 * should produce. Reader tests pull tokens one at a time with Next, or whole values with RawValue,
 * and check Offset after each call. Parse builds a Value and refuses duplicates, trailing data and
 * out-of-range numbers. DecodeObject adds member rules and reports a StrictError carrying a kind,
 * an offset and a name.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::json {
namespace {

// One expected Next result; text is compared only for strings and numbers, so brackets and
// literals carry an empty text.
struct Step {
  TokenKind kind;
  std::string text;
  int64_t offset;  // Offset() after the token
};

TEST(JSONReader, TokensAndOffsets) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Step> steps;
  };
  // Offsets stop right after a value, not at whatever follows it: the "1" at byte 6 leaves 7,
  // though the reader must see the comma to know the number ended. BeginArray leaves 16, just past
  // the bracket at 15, with the space and colon before it already passed.
  const Case cases[] = {
      {"object members: offsets stop right after each value",
       R"({"a": 1, "b" : [true, null, "x\u00e9"], "c":{}})",
       {{TokenKind::BeginObject, "", 1},
        {TokenKind::String, "a", 4},
        {TokenKind::Number, "1", 7},
        {TokenKind::String, "b", 12},
        {TokenKind::BeginArray, "", 16},
        {TokenKind::Bool, "", 20},
        {TokenKind::Null, "", 26},
        {TokenKind::String, "x\xc3\xa9", 37},
        {TokenKind::EndArray, "", 38},
        {TokenKind::String, "c", 43},
        {TokenKind::BeginObject, "", 45},
        {TokenKind::EndObject, "", 46},
        {TokenKind::EndObject, "", 47}}},
      {"numbers keep their literal text",
       "[-0.5e+10, 0, 12345678901234567890123]",
       {{TokenKind::BeginArray, "", 1},
        {TokenKind::Number, "-0.5e+10", 9},
        {TokenKind::Number, "0", 12},
        {TokenKind::Number, "12345678901234567890123", 37},
        {TokenKind::EndArray, "", 38}}},
      {"several top-level values in a stream",
       " 1 \"two\"\n[] ",
       {{TokenKind::Number, "1", 2},
        {TokenKind::String, "two", 8},
        {TokenKind::BeginArray, "", 10},
        {TokenKind::EndArray, "", 11}}},
      {"escapes and surrogate pairs",
       R"(["\"\\\/\b\f\n\r\t", "\ud83d\ude00", "\ud800x"])",
       {{TokenKind::BeginArray, "", 1},
        {TokenKind::String, "\"\\/\b\f\n\r\t", 19},
        {TokenKind::String, "\xf0\x9f\x98\x80", 35},
        {TokenKind::String, "\xef\xbf\xbdx", 46},
        {TokenKind::EndArray, "", 47}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(c.text);
    EXPECT_EQ(r.Offset(), 0);
    for (const Step& s : c.steps) {
      Result<Token> t = r.Next();
      ASSERT_TRUE(t) << t.error().Text();
      EXPECT_EQ(t->kind, s.kind);
      if (s.kind == TokenKind::String || s.kind == TokenKind::Number) {
        EXPECT_EQ(t->text, s.text);
      }
      EXPECT_EQ(r.Offset(), s.offset);
    }
    // The third case ends with a space after "]" and AtEnd still holds, so trailing whitespace
    // does not count as remaining input.
    EXPECT_TRUE(r.AtEnd());
    Result<Token> end = r.Next();
    ASSERT_FALSE(end);
    EXPECT_TRUE(Is(end.error(), ErrEOF));
  }
}

TEST(JSONReader, SyntaxErrors) {
  struct Case {
    std::string text;
    std::string want;  // error text
    int64_t offset;    // Offset() after the failing read
  };
  // An error inside a token leaves the offset where the token starts: "\"abc" and "tru" report 0,
  // and the bad escape in ["a\qb"] reports 1, where that string opens. Between tokens the offset
  // is at the offending character, as with '2' at 3 in "[1 2]". "[01]" shows that a leading zero
  // ends a number: "0" is a complete token ending at 2, so the '1' is refused as a new element.
  const Case cases[] = {
      {"", "EOF", 0},
      {"  ", "EOF", 0},
      {"{", "unexpected EOF", 1},
      {"[1, ", "unexpected EOF", 3},
      {R"({"a" 1})", "invalid character '1' after object key", 5},
      {"[1 2]", "invalid character '2' after array element", 3},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair", 7},
      {"[1,]", "invalid character ']' looking for beginning of value", 3},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string", 7},
      {"{1:2}", "invalid character '1' looking for beginning of object key string", 1},
      {"]", "invalid character ']' looking for beginning of value", 0},
      {"@", "invalid character '@' looking for beginning of value", 0},
      {"\"abc", "unexpected EOF", 0},
      {R"(["a\qb"])", "invalid character 'q' in string escape code", 1},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape", 0},
      {"\"a\x01\"", "invalid character '\\x01' in string literal", 0},
      {"\"a\n\"", "invalid character '\\n' in string literal", 0},
      {"tru", "unexpected EOF", 0},
      {"trux", "invalid character 'x' in literal true (expecting 'e')", 0},
      {"nul1", "invalid character '1' in literal null (expecting 'l')", 0},
      {"-x", "invalid character 'x' in numeric literal", 0},
      {"1.x", "invalid character 'x' after decimal point in numeric literal", 0},
      {"1e+", "unexpected EOF", 0},
      {"[1ex]", "invalid character 'x' in exponent of numeric literal", 1},
      {"[01]", "invalid character '1' after array element", 2},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Reader r(c.text);
    Error err;
    // Ten reads are enough, since no case reads more than three good tokens before failing, as in
    // {"a":1 "b":2}.
    for (int i = 0; i < 10 && !err; ++i) {
      Result<Token> t = r.Next();
      if (!t) err = t.error();
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(r.Offset(), c.offset);
    // Errors stick: the reader never resumes in the middle of broken text.
    Result<Token> again = r.Next();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Text(), c.want);
  }
}

TEST(JSONReader, RawValueReadsWholeValues) {
  Reader r(R"({"a": {"x":[1,{"y":"}"}]} , "b":"s", "c": -2.5e3})");
  ASSERT_TRUE(r.Next());  // {
  ASSERT_EQ(r.Next()->text, "a");
  // RawValue passes the colon and space after the name and returns only the value's bytes; the "}"
  // inside the string does not close the inner object, so the slice runs from byte 6 to 24 and the
  // offset lands at 25, before the space and comma.
  Result<std::string_view> a = r.RawValue();
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(*a, R"({"x":[1,{"y":"}"}]})");
  EXPECT_EQ(r.Offset(), 25);
  EXPECT_TRUE(r.More());
  EXPECT_EQ(r.Offset(), 25) << "More consumes nothing";
  ASSERT_EQ(r.Next()->text, "b");
  EXPECT_EQ(*r.RawValue(), "\"s\"");
  ASSERT_EQ(r.Next()->text, "c");
  EXPECT_EQ(*r.RawValue(), "-2.5e3");
  EXPECT_FALSE(r.More());
  EXPECT_EQ(r.Next()->kind, TokenKind::EndObject);
  EXPECT_TRUE(r.AtEnd());
}

TEST(JSONReader, RawValueErrors) {
  struct Case {
    const char* name;
    std::string text;
    int tokensFirst;  // Next calls before RawValue
    std::string want;
    int64_t offset;
  };
  // A broken value leaves the offset where the value would start: in the first case the error is
  // at the '}' at 9, yet the offset stays at 5, right after the colon. A missing colon or comma
  // instead leaves the offset at the unexpected character. After only the opening brace of {"a":1,
  // the reader expects a name, so RawValue refuses to start.
  const Case cases[] = {
      {"broken nested value leaves the offset after the colon", R"({"a": [1,}})", 2,
       "invalid character '}' looking for beginning of value", 5},
      {"missing colon", R"({"a" 1})", 2, "expected colon after object key", 5},
      {"missing comma", "[1 2]", 2, "expected comma after array element", 3},
      {"a name is expected, not a value", R"({"a":1,)", 1, "not at beginning of value", 1},
      {"truncated value", R"({"a": {"b": )", 2, "unexpected EOF", 5},
      {"nothing left at the top level", "  ", 0, "EOF", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(c.text);
    for (int i = 0; i < c.tokensFirst; ++i) ASSERT_TRUE(r.Next());
    Result<std::string_view> v = r.RawValue();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Text(), c.want);
    EXPECT_EQ(r.Offset(), c.offset);
  }
}

TEST(JSONReader, NestingIsBounded) {
  // One bracket more than maxDepth; the depth error wins over the end of input, and Parse shares
  // the limit and the message.
  std::string deep(Reader::maxDepth + 1, '[');
  Reader r(deep);
  Result<std::string_view> v = r.RawValue();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "exceeded max depth");
  Result<Value> p = Parse(deep);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "exceeded max depth");
}

TEST(JSONParse, Values) {
  struct Case {
    std::string text;
    Value want;
    Value::value_t type;
  };
  // Integers without a sign become unsigned and negative ones signed; a fraction or an exponent
  // makes a float even for a whole value. One past UINT64_MAX, or one below INT64_MIN, falls back
  // to float instead of failing.
  const Case cases[] = {
      {"5", 5u, Value::value_t::number_unsigned},
      {"-5", -5, Value::value_t::number_integer},
      {"5.0", 5.0, Value::value_t::number_float},
      {"1e2", 100.0, Value::value_t::number_float},
      {"18446744073709551615", UINT64_MAX, Value::value_t::number_unsigned},
      {"18446744073709551616", 18446744073709551616.0, Value::value_t::number_float},
      {"-9223372036854775808", INT64_MIN, Value::value_t::number_integer},
      {"-9223372036854775809", -9223372036854775809.0, Value::value_t::number_float},
      {"\"\xff\"", "\xef\xbf\xbd", Value::value_t::string},
      {" {\"a\": [1, {\"\": null}], \"b\": true}\n\t",
       Value{{"a", {1, {{"", nullptr}}}}, {"b", true}}, Value::value_t::object},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Value> v = Parse(c.text);
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(*v, c.want);
    EXPECT_EQ(v->type(), c.type);
  }
}

TEST(JSONParse, Refusals) {
  ReadOptions strictUTF8;
  strictUTF8.strictUTF8 = true;
  struct Case {
    std::string text;
    ReadOptions opts;
    std::string want;
  };
  // A duplicate is placed right after the previous member's value: in {"a":{"b":1,"b":2}} the
  // inner 1 ends at 11. Trailing data is placed after the next token, or at a bad byte: the second
  // brace of "{}{}" ends at 3, and the 'x' of "{} x" sits at 3. Strict UTF-8 refuses what the
  // default mode replaces.
  const Case cases[] = {
      {"", {}, "unexpected EOF"},
      {"{\"a\":{\"b\":1,\"b\":2}}", {}, "json: duplicate field \"b\" at offset 11"},
      {"{\"\":1, \"\":2}", {}, "json: duplicate field \"\" at offset 5"},
      {"{} x", {}, "json: unexpected trailing data at offset 3"},
      {"{}{}", {}, "json: unexpected trailing data at offset 3"},
      {"1 2", {}, "json: unexpected trailing data at offset 3"},
      {"1e400", {}, "json: number 1e400 is out of range"},
      {"[1,", {}, "unexpected EOF"},
      {"\"a\xff\"", strictUTF8, "invalid UTF-8 in string literal"},
      {"\"\\ud800\"", strictUTF8, "invalid surrogate escape in string literal"},
      {"\"\\udc00\\ud800\"", strictUTF8, "invalid surrogate escape in string literal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Value> v = Parse(c.text, c.opts);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Text(), c.want);
  }
  // In {"a":1,"a":1} the first value ends at 6, which is where the duplicate is placed.
  Error dupErr = Parse("{\"a\":1,\"a\":1}").error();
  const StrictError* dup = As<StrictError>(dupErr);
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(dup->kind, StrictError::Kind::Duplicate);
  EXPECT_EQ(dup->offset, 6);
  EXPECT_EQ(dup->name, "a");
}

TEST(JSONDecodeObject, StrictMembers) {
  using K = StrictError::Kind;
  ObjectRules rules;
  rules.allowed = {"provider", "model", "max_tasks"};
  ObjectRules refuseNull;
  refuseNull.nullIsAbsent = false;
  struct Case {
    const char* name;
    std::string text;
    ObjectRules rules;
    K kind;
    int64_t offset;
    std::string member;
  };
  // An unknown or duplicate name is placed after the previous value, or after the opening brace
  // for the first member, so "Provider" gets 1. A null member counts as absent yet still counts
  // toward duplicates. The nested "a" is reported as a duplicate but is never checked against
  // allowed. A second value whose first token ends at 15 gives Trailing at 15, while a stray 'x'
  // gives 13, its own position.
  const Case cases[] = {
      {"mis-cased first member", R"({"Provider":"x"})", rules, K::Unknown, 1, "Provider"},
      {"unknown later member", "{\"model\":\"m\" ,\n \"api_key\":\"k\"}", rules, K::Unknown, 12,
       "api_key"},
      {"duplicate", R"({"provider":"x", "provider":"y"})", rules, K::Duplicate, 15, "provider"},
      {"duplicate of a null member", R"({"model":null,"model":"m"})", rules, K::Duplicate, 13,
       "model"},
      {"duplicate inside a value", R"({"model":{"a":1,"a":2}})", rules, K::Duplicate, 15, "a"},
      {"not an object", "[]", rules, K::NotObject, 0, ""},
      {"second value", R"({"model":"m"} {})", rules, K::Trailing, 15, ""},
      {"stray bytes", R"({"model":"m"}x)", rules, K::Trailing, 13, ""},
      {"null refused on request", R"({"model":null})", refuseNull, K::NullMember, 1, "model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Object> o = DecodeObject(c.text, c.rules);
    ASSERT_FALSE(o);
    const StrictError* e = As<StrictError>(o.error());
    ASSERT_NE(e, nullptr) << o.error().Text();
    EXPECT_EQ(e->kind, c.kind);
    EXPECT_EQ(e->offset, c.offset);
    EXPECT_EQ(e->name, c.member);
  }
}

TEST(JSONDecodeObject, ReaderErrorsPassThrough) {
  // Syntax and EOF failures come back as the reader's own errors, not wrapped in StrictError.
  for (const std::string text : {"", "{\"model\": tru}", "{\"model\":\"m\""}) {
    SCOPED_TRACE(text);
    Result<Object> o = DecodeObject(text);
    ASSERT_FALSE(o);
    EXPECT_EQ(As<StrictError>(o.error()), nullptr) << o.error().Text();
  }
  EXPECT_TRUE(Is(DecodeObject("").error(), ErrEOF));
}

TEST(JSONDecodeObject, MembersKeepOffsetsAndText) {
  const std::string text = "{\"provider\":\"x\",\n  \"max_tasks\": 5.0, \"model\": null}  \n";
  ObjectRules rules;
  rules.allowed = {"provider", "model", "max_tasks"};
  Result<Object> o = DecodeObject(text, rules);
  ASSERT_TRUE(o) << o.error().Text();
  // Each member records the offset after the previous value, 15 for max_tasks where the comma
  // follows "x", and its raw text, so 5.0 keeps its fraction.
  ASSERT_EQ(o->members.size(), 2u) << "the null member counts as absent";
  EXPECT_EQ(o->members[0].name, "provider");
  EXPECT_EQ(o->members[0].offset, 1);
  EXPECT_EQ(o->members[1].name, "max_tasks");
  EXPECT_EQ(o->members[1].offset, 15);
  EXPECT_EQ(o->members[1].raw, "5.0");
  EXPECT_EQ(o->Find("model"), nullptr);
  EXPECT_EQ(o->value, (Value{{"provider", "x"}, {"max_tasks", 5.0}}));
}

TEST(JSONGet, TypedMembers) {
  Value obj = *Parse(R"({"s":"x","b":true,"i":7,"neg":-7,"f":5.0,"e":1e2,"big":18446744073709551615,
                        "n":null,"list":["a",null,"b"],"bad":[1]})");
  struct Case {
    const char* name;
    std::function<Error()> get;
    std::string wantErr;  // empty: success
  };
  std::string s = "keep";
  bool b = false;
  int64_t i = 42;
  double d = 0;
  std::vector<std::string> list;
  // Parse has already typed 5.0 and 1e2 as floats and the big literal as unsigned beyond int64, so
  // GetInt64 refuses all three.
  const Case cases[] = {
      {"string", [&] { return GetString(obj, "s", &s); }, ""},
      {"bool", [&] { return GetBool(obj, "b", &b); }, ""},
      {"int", [&] { return GetInt64(obj, "i", &i); }, ""},
      {"float into double", [&] { return GetDouble(obj, "f", &d); }, ""},
      {"strings", [&] { return GetStrings(obj, "list", &list); }, ""},
      {"a fraction is not a whole number", [&] { return GetInt64(obj, "f", &i); },
       "json: cannot unmarshal number into field \"f\" of type int64"},
      {"an exponent is not a whole number", [&] { return GetInt64(obj, "e", &i); },
       "json: cannot unmarshal number into field \"e\" of type int64"},
      {"too big for int64", [&] { return GetInt64(obj, "big", &i); },
       "json: cannot unmarshal number into field \"big\" of type int64"},
      {"wrong kind", [&] { return GetString(obj, "i", &s); },
       "json: cannot unmarshal number into field \"i\" of type string"},
      {"wrong element", [&] { return GetStrings(obj, "bad", &list); },
       "json: cannot unmarshal number into field \"bad\" of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.get();
    EXPECT_EQ(err.Text(), c.wantErr);
  }
  // Failed calls leave each target as the last success set it: i stays 7 after three refusals, s
  // stays "x", and list keeps its earlier result, in which the null element was read as an empty
  // string.
  EXPECT_EQ(s, "x");
  EXPECT_TRUE(b);
  EXPECT_EQ(i, 7);
  EXPECT_EQ(d, 5.0);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "b"}));
  // Null and absent members leave the target alone.
  EXPECT_FALSE(GetString(obj, "n", &s));
  EXPECT_FALSE(GetInt64(obj, "missing", &i));
  EXPECT_EQ(s, "x");
  EXPECT_EQ(i, 7);
  ASSERT_FALSE(GetInt64(obj, "neg", &i));
  EXPECT_EQ(i, -7);
}

TEST(JSONGet, CheckMembers) {
  // An empty error means every name is listed; names must match exactly, so "En" is unknown.
  EXPECT_FALSE(CheckMembers(Value{{"zh", "a"}, {"en", "b"}}, {"zh", "en"}));
  EXPECT_EQ(CheckMembers(Value{{"zh", "a"}, {"En", "b"}}, {"zh", "en"}).Text(),
            "json: unknown field \"En\"");
  EXPECT_EQ(CheckMembers(Value("x"), {"zh"}).Text(),
            "json: cannot unmarshal string into an object");
}

}  // namespace
}  // namespace qv::json
