/*
 * Table tests of the manifest reader, the schema reader, the parameter rows and the argument
 * check. Each table pairs an input with the exact error text it must produce, or with "<ok>" or an
 * expected JSON text, so a changed message fails here. The helpers build a valid default manifest
 * that each case alters one field of. Only `ParseSchema` output is passed to `Params`,
 * `CanonicalParameters` and `Validate`, mirroring the manifest path.
 */
#include "internal/extension/manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/gofmt.h"

namespace qv::extension {
namespace {

// Already in canonical form (keys in the order type, properties, required, additionalProperties),
// so the accepted manifest's `Parameters` can be compared with it byte for byte.
constexpr std::string_view cityParams =
    R"({"type":"object","properties":{"city":{"type":"string","description":"a city"}},)"
    R"("required":["city"],"additionalProperties":false})";

// A manifest with the given fields replacing the defaults (a field of "-" is left out).
std::string manifest(std::string id = R"("weather")", std::string extra = "",
                     std::string params = std::string(cityParams)) {
  // The name is padded with blanks on both sides so every manifest built here also checks that
  // `ParseManifest` trims the name.
  std::string out = "{\"id\": " + id + ", \"name\": \" Weather \", \"description\": \"Forecasts.\"";
  // Passing "-" drops the key altogether, which is how the "parameters absent" case tells an
  // absent value from an explicit null.
  if (params != "-") out += ", \"parameters\": " + params;
  if (!extra.empty()) out += ", " + extra;
  return out + "}";
}

// Folds success into "<ok>" so each table row compares a single string whether it expects
// acceptance or an error.
std::string errOf(const Result<Manifest>& r) { return r ? "<ok>" : r.error().Text(); }

// A fractional timeout is kept to the millisecond: 2.5 becomes 2500ms rather than being rounded to
// whole seconds.
TEST(ParseManifest, AcceptsAndNormalises) {
  Result<Manifest> m =
      ParseManifest(manifest(R"("weather-2")", R"("timeoutSeconds": 2.5, "network": )"
                                               R"(["api.example.com", "geo.example.com"])"));
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->ID, "weather-2");
  EXPECT_EQ(m->Name, "Weather");
  EXPECT_EQ(m->Description, "Forecasts.");
  EXPECT_EQ(m->Timeout, milliseconds(2500));
  EXPECT_EQ(m->Network, (std::vector<std::string>{"api.example.com", "geo.example.com"}));
  EXPECT_EQ(m->Parameters,
            R"({"type":"object","properties":{"city":{"type":"string","description":"a city"}},)"
            R"("required":["city"],"additionalProperties":false})");

  // Key case and layout do not survive into the canonical text.
  Result<Manifest> other = ParseManifest(
      "{\n  \"ID\": \"weather-2\", \"NAME\": \"Weather\", \"Description\": \"Forecasts.\",\n"
      "  \"Parameters\": {\"AdditionalProperties\": false, \"Required\": [\"city\"],\n"
      "    \"Properties\": {\"city\": {\"Description\": \"a city\", \"TYPE\": \"string\"}},\n"
      "    \"type\": \"object\"}}");
  // The second manifest spells keys in other cases ("ID", "NAME", "TYPE") and lists schema keys in
  // another order with extra whitespace. It must still give the identical canonical text, since
  // the approval fingerprint is built from that text.
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_EQ(other->Parameters, m->Parameters);
}

TEST(ParseManifest, Refusals) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // "<ok>" or the error
  };
  // The valid manifest followed by 65536 blanks. Cut at exactly `maxManifest` it is still
  // accepted, because trailing whitespace is not trailing data. One byte more is refused for size
  // before it is parsed.
  const std::string big = manifest() + std::string(maxManifest, ' ');
  const std::string eighty(80, 'x');
  // 80 copies of a three-byte UTF-8 character, 240 bytes in all. Its acceptance shows that the
  // name limit counts characters, while the 81-character ASCII case shows the limit itself.
  const std::string wide80 = [] {
    std::string s;
    for (int i = 0; i < 80; i++) s += "天";
    return s;
  }();
  // Several cases leave out `parameters` yet expect a name or description error, so those fields
  // are checked before the parameters. Timeouts are bounded at 30s inclusive. 1e300 fails the
  // bound, while 1e400 already fails in the decoder. Hosts must be multi-label lowercase names
  // without scheme, port or wildcard. An IP address gets its own message, and a repeated host or a
  // ninth host is refused.
  const Case cases[] = {
      {"one byte too many", big.substr(0, maxManifest + 1),
       "extension: the manifest is larger than 65536 bytes"},
      {"exactly the limit", big.substr(0, maxManifest), "<ok>"},
      {"unknown key", manifest(R"("weather")", R"("author": "x")"),
       R"(extension: manifest: json: unknown field "author")"},
      {"second value", manifest() + " {}", "extension: trailing manifest data"},
      {"garbage after", manifest() + " x", "extension: trailing manifest data"},
      {"not an object", "[1]", "extension: manifest: json: cannot unmarshal array into an object"},
      {"wrong type", manifest("7"),
       R"(extension: manifest: json: cannot unmarshal number into field "id" of type string)"},
      {"capital in the id", manifest(R"("Weather")"),
       R"(extension: "Weather" is not an extension id)"},
      {"leading hyphen", manifest(R"("-weather")"),
       R"(extension: "-weather" is not an extension id)"},
      {"leading blank", manifest(R"(" weather")"),
       R"(extension: " weather" is not an extension id)"},
      {"33-byte id", manifest("\"" + std::string(33, 'a') + "\""),
       "extension: \"" + std::string(33, 'a') + "\" is not an extension id"},
      {"blank name", R"({"id":"a","name":"  ","description":"d","parameters":{}})",
       "extension: an extension needs a name"},
      {"80 wide characters",
       "{\"id\":\"a\",\"name\":\"" + wide80 + R"(","description":"d",)" +
           R"("parameters":{"type":"object","additionalProperties":false}})",
       "<ok>"},
      {"81 characters", "{\"id\":\"a\",\"name\":\"" + eighty + "y\",\"description\":\"d\"}",
       "extension: the name is longer than 80 characters"},
      {"no description", R"({"id":"a","name":"n"})", "extension: an extension needs a description"},
      {"timeout 30", manifest(R"("a")", R"("timeoutSeconds": 30)"), "<ok>"},
      {"timeout 30.5", manifest(R"("a")", R"("timeoutSeconds": 30.5)"),
       "extension: the timeout must not exceed 30s"},
      {"huge timeout", manifest(R"("a")", R"("timeoutSeconds": 1e300)"),
       "extension: the timeout must not exceed 30s"},
      {"timeout beyond a double", manifest(R"("a")", R"("timeoutSeconds": 1e400)"),
       "extension: manifest: json: number 1e400 is out of range"},
      {"one-label host", manifest(R"("a")", R"("network": ["localhost"])"),
       R"(extension: "localhost" is not a lowercase domain name (a scheme, port, path or wildcard is not allowed))"},
      {"capital host", manifest(R"("a")", R"("network": ["Api.example.com"])"),
       R"(extension: "Api.example.com" is not a lowercase domain name (a scheme, port, path or wildcard is not allowed))"},
      {"host with port", manifest(R"("a")", R"("network": ["api.example.com:443"])"),
       R"(extension: "api.example.com:443" is not a lowercase domain name (a scheme, port, path or wildcard is not allowed))"},
      {"wildcard host", manifest(R"("a")", R"("network": ["*.example.com"])"),
       R"(extension: "*.example.com" is not a lowercase domain name (a scheme, port, path or wildcard is not allowed))"},
      {"URL as host", manifest(R"("a")", R"("network": ["https://example.com"])"),
       R"(extension: "https://example.com" is not a lowercase domain name (a scheme, port, path or wildcard is not allowed))"},
      {"address as host", manifest(R"("a")", R"("network": ["10.0.0.1"])"),
       R"(extension: "10.0.0.1" is an address, not a domain)"},
      {"host twice", manifest(R"("a")", R"("network": ["a.example.com", "a.example.com"])"),
       R"(extension: the network host "a.example.com" is declared twice)"},
      {"nine hosts",
       manifest(R"("a")",
                R"("network": ["a.io","b.io","c.io","d.io","e.io","f.io","g.io","h.io","i.io"])"),
       "extension: at most 8 network hosts may be declared"},
      {"parameters absent", manifest(R"("a")", "", "-"),
       "extension: parameters must be a JSON object"},
      {"parameters null", manifest(R"("a")", "", "null"),
       "extension: parameters must be a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errOf(ParseManifest(c.text)), c.want);
  }
}

// A zero or negative `timeoutSeconds` is not an error: it falls back to the 5s default, just like
// an absent key.
TEST(ParseManifest, TimeoutDefaults) {
  struct Case {
    const char* extra;
    Duration want;
  };
  const Case cases[] = {
      {"", seconds(5)},
      {R"("timeoutSeconds": 0)", seconds(5)},
      {R"("timeoutSeconds": -3)", seconds(5)},
      {R"("timeoutSeconds": 10)", seconds(10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    Result<Manifest> m = ParseManifest(manifest(R"("a")", c.extra));
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->Timeout, c.want);
  }
}

TEST(ParseSchema, Rules) {
  struct Case {
    const char* name;
    std::string raw;
    std::string want;  // "<ok>" or the error
  };
  std::string enum51 = R"({"type":"object","additionalProperties":false,"properties":{"e":)"
                       R"({"type":"string","enum":[)";
  // Builds 51 distinct values v0 through v50, one past `maxEnum`.
  for (int i = 0; i < 51; i++) enum51 += (i ? ",\"v" : "\"v") + std::to_string(i) + "\"";
  enum51 += "]}}}";
  // Wraps one property definition as the sole parameter "p" of an otherwise valid schema, so each
  // case varies only the property.
  auto one = [](const std::string& prop) {
    return R"({"type":"object","additionalProperties":false,"properties":{"p":)" + prop + "}}";
  };
  // The rules shown: the top level must be type object with `additionalProperties` explicitly
  // false, since absent counts as not false. Parameters may be string, number, integer, boolean or
  // array. Arrays need `items`, and the item's type may not be object. Every `required` name must
  // be declared exactly once, and parameter names are 1 to 64 characters. The size check runs
  // before parsing, which is why 8193 blanks fail on size.
  const Case cases[] = {
      {"type and additionalProperties only", R"({"type":"object","additionalProperties":false})",
       "<ok>"},
      {"additionalProperties absent", R"({"type":"object"})",
       "extension: parameters must set additionalProperties to false"},
      {"additionalProperties true", R"({"type":"object","additionalProperties":true})",
       "extension: parameters must set additionalProperties to false"},
      {"not type object", R"({"type":"array","additionalProperties":false})",
       "extension: parameters must have type object"},
      {"unknown key in a property", one(R"({"type":"string","format":"uri"})"),
       R"(extension: parameters: json: unknown field "format")"},
      {"unknown key at the top", R"({"type":"object","additionalProperties":false,"x":1})",
       R"(extension: parameters: json: unknown field "x")"},
      {"property of type object", one(R"({"type":"object"})"),
       R"(extension: parameter "p" has unsupported type "object")"},
      {"enum of 51", enum51, R"(extension: parameter "e" has more than 50 enum values)"},
      {"empty enum value", one(R"({"type":"string","enum":[""]})"),
       R"(extension: parameter "p" has an enum value longer than 100 characters)"},
      {"string with items", one(R"({"type":"string","items":{"type":"string"}})"),
       R"(extension: parameter "p" is a string and cannot have items)"},
      {"number with enum", one(R"({"type":"number","enum":["1"]})"),
       R"(extension: parameter "p" cannot have items or enum)"},
      {"array without items", one(R"({"type":"array"})"),
       R"(extension: parameter "p" needs items)"},
      {"array of objects", one(R"({"type":"array","items":{"type":"object"}})"),
       R"(extension: parameter "p" has an unsupported item type "object")"},
      {"array of arrays", one(R"({"type":"array","items":{"type":"string","enum":["a"]}})"),
       R"(extension: parameter "p" has unsupported item details)"},
      {"array with its own enum",
       one(R"({"type":"array","enum":["x"],"items":{"type":"integer"}})"), "<ok>"},
      {"required not declared",
       R"({"type":"object","additionalProperties":false,"required":["x"]})",
       R"(extension: required parameter "x" is not declared)"},
      {"required repeated",
       R"({"type":"object","additionalProperties":false,"properties":{"x":{"type":"boolean"}},)"
       R"("required":["x","x"]})",
       R"(extension: required parameter "x" is repeated)"},
      {"long parameter name",
       one("{}").replace(one("{}").find("\"p\""), 3, "\"" + std::string(65, 'n') + "\""),
       "extension: parameter name \"" + std::string(65, 'n') + "\" is not 1..64 characters"},
      {"trailing", R"({"type":"object","additionalProperties":false} 1)",
       "extension: trailing manifest data"},
      {"too large", std::string(maxSchema + 1, ' '),
       "extension: parameters are larger than 8192 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Schema> s = ParseSchema(c.raw);
    EXPECT_EQ(s ? "<ok>" : s.error().Text(), c.want);
  }
  // With no properties, the canonical text writes `"properties":null` and omits `required`
  // entirely. The fuzz target relies on this text reading back to the same schema.
  Result<Schema> empty = ParseSchema(R"({"type":"object","additionalProperties":false})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(CanonicalParameters(*empty),
            R"({"type":"object","properties":null,"additionalProperties":false})");
  EXPECT_TRUE(Params(*empty).empty());
}

// The properties are declared b then a, but the rows come out sorted by name. `Required` is set
// from the schema's `required` list, not from anything in the property itself.
TEST(Params, RowsInNameOrder) {
  Result<Schema> s = ParseSchema(
      R"({"type":"object","additionalProperties":false,"required":["b"],"properties":{)"
      R"("b":{"type":"string","enum":["x","y"],"description":"bee"},"a":{"type":"integer"}}})");
  ASSERT_TRUE(s) << s.error().Text();
  std::vector<Param> rows = Params(*s);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Name, "a");
  EXPECT_FALSE(rows[0].Required);
  EXPECT_EQ(rows[1].Name, "b");
  EXPECT_TRUE(rows[1].Required);
  EXPECT_EQ(rows[1].Description, "bee");
  EXPECT_EQ(rows[1].Enum, (std::vector<std::string>{"x", "y"}));
}

// The expected results list keys in ascending order ("amount" first) whatever the argument order
// was, and a number comes back normalised (1e3 as 1000). Argument keys are matched exactly: "City"
// is unknown rather than a duplicate of "city". Empty text, null, an array and broken JSON all
// share one message. Integers must be written without a fraction and fit in 64 bits, so 7.0 and
// 2^63 are refused. Array elements are checked against the item type, and their errors carry an
// "array element" prefix.
TEST(Validate, ArgumentTable) {
  Result<Schema> s = ParseSchema(
      R"({"type":"object","additionalProperties":false,"required":["city"],"properties":{)"
      R"("city":{"type":"string"},"unit":{"type":"string","enum":["c","f"]},)"
      R"("days":{"type":"integer"},"amount":{"type":"number"},"exact":{"type":"boolean"},)"
      R"("tags":{"type":"array","items":{"type":"integer"}}}})");
  ASSERT_TRUE(s) << s.error().Text();
  struct Case {
    const char* name;
    std::string raw;
    std::string want;  // the result as JSON, or the error
  };
  const Case cases[] = {
      {"only the required one", R"({"city":"Berlin"})", R"({"city":"Berlin"})"},
      {"every type", R"({"city":"B","unit":"c","days":-7,"amount":1e3,"exact":true,"tags":[1,2]})",
       R"({"amount":1000,"city":"B","days":-7,"exact":true,"tags":[1,2],"unit":"c"})"},
      {"empty object", "{}", R"(argument "city" is required)"},
      {"key in another case", R"({"city":"B","City":"C"})", R"(unknown argument "City")"},
      {"key twice", R"({"city":"B","city":"C"})", R"(duplicate argument "city")"},
      {"null arguments", "null", "arguments must be a JSON object"},
      {"empty text", "", "arguments must be a JSON object"},
      {"an array", "[]", "arguments must be a JSON object"},
      {"broken JSON", R"({"city":)", "arguments must be a JSON object"},
      {"trailing data", R"({"city":"B"} {})", "trailing argument data"},
      {"null value", R"({"city":null})", R"(argument "city": must not be null)"},
      {"number for a string", R"({"city":7})", R"(argument "city": must be a string)"},
      {"not in the enum", R"({"city":"B","unit":"k"})", R"(argument "unit": must be one of: c, f)"},
      {"integer 7.0", R"({"city":"B","days":7.0})", R"(argument "days": must be an integer)"},
      {"quoted integer", R"({"city":"B","days":"7"})", R"(argument "days": must be an integer)"},
      {"integer 2^63", R"({"city":"B","days":9223372036854775808})",
       R"(argument "days": must be an integer)"},
      {"quoted number", R"({"city":"B","amount":"7"})", R"(argument "amount": must be a number)"},
      {"number 1e400", R"({"city":"B","amount":1e400})", R"(argument "amount": must be a number)"},
      {"boolean as text", R"({"city":"B","exact":"true"})",
       R"(argument "exact": must be a boolean)"},
      {"not an array", R"({"city":"B","tags":1})", R"(argument "tags": must be an array)"},
      {"bad element", R"({"city":"B","tags":[1,2.5]})",
       R"(argument "tags": array element: must be an integer)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<jsruntime::Record> r = Validate(*s, c.raw);
    // A success is encoded back to JSON so that both outcomes compare as a single string against
    // the table.
    std::string got = r ? *jsruntime::EncodeJSON(jsruntime::Value::Object(*r)) : r.error().Text();
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace qv::extension
