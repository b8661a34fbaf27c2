/*
 * Reads a JSON object member by member and hands each matched member's raw value text to a
 * callback. It also decodes single raw values into typed outputs. ReadLenientObject drives a
 * Reader: Next yields each member name and RawValue takes the value that follows, so an unknown
 * member is skipped whole. The Decode functions parse a raw value, wrap it as a one-member object
 * and reuse the Get functions. As a result their errors name the field, and a null leaves the
 * output as it was.
 */
#include <optional>

#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace qv::json {
namespace {

// Names the kind of the first token in the error raised when that token is not '{'.
const char* tokenKind(TokenKind k) {
  switch (k) {
    case TokenKind::BeginArray:
      return "array";
    case TokenKind::String:
      return "string";
    case TokenKind::Number:
      return "number";
    case TokenKind::Bool:
      return "bool";
    case TokenKind::Null:
      return "null";
    default:
      return "value";
  }
}

// The raw value wrapped as the single member `name` of an object, for the Get functions.
Result<Value> asMember(std::string_view raw, std::string_view name) {
  // Default read options; a parse error, such as a number out of range, is returned as it is.
  Result<Value> v = Parse(raw);
  if (!v) return v.error();
  Value obj = Value::object();
  obj[std::string(name)] = std::move(*v);
  return obj;
}

}  // namespace

Result<size_t> ReadLenientObject(std::string_view text, std::span<const std::string_view> fields,
                                 bool refuseUnknown,
                                 const std::function<Error(size_t, std::string_view)>& member) {
  Reader r(text);
  Result<Token> first = r.Next();
  if (!first) return first.error();
  if (first->kind != TokenKind::BeginObject) {
    return New(std::string("json: cannot unmarshal ") + tokenKind(first->kind) + " into an object");
  }
  for (;;) {
    Result<Token> name = r.Next();
    if (!name) return name.error();
    if (name->kind == TokenKind::EndObject) break;
    std::optional<size_t> match;
    // An exact name stops the search; otherwise the first field equal ignoring ASCII case is kept.
    // With fields id, name, Name, the member "Name" picks 2 and "nAmE" picks 1.
    for (size_t i = 0; i < fields.size(); i++) {
      if (fields[i] == name->text) {
        match = i;
        break;
      }
      if (!match && LowerASCII(fields[i]) == LowerASCII(name->text)) match = i;
    }
    // The value is taken as raw text before the match is judged, so an unknown member's value,
    // nested or not, is consumed whole before it is skipped.
    Result<std::string_view> raw = r.RawValue();
    if (!raw) return raw.error();
    if (!match) {
      if (refuseUnknown) return New("json: unknown field \"" + name->text + "\"");
      continue;
    }
    // A repeated name reaches the callback again; the first error the callback returns ends the
    // read.
    if (Error err = member(*match, *raw)) return err;
  }
  // The offset just past the closing brace; nothing after it is looked at, so {"id": 1} followed
  // by other bytes returns 9.
  return static_cast<size_t>(r.Offset());
}

Error DecodeString(std::string_view raw, std::string_view name, std::string* out) {
  Result<Value> obj = asMember(raw, name);
  return obj ? GetString(*obj, name, out) : obj.error();
}

Error DecodeBool(std::string_view raw, std::string_view name, bool* out) {
  Result<Value> obj = asMember(raw, name);
  return obj ? GetBool(*obj, name, out) : obj.error();
}

Error DecodeDouble(std::string_view raw, std::string_view name, double* out) {
  Result<Value> obj = asMember(raw, name);
  return obj ? GetDouble(*obj, name, out) : obj.error();
}

Error DecodeStrings(std::string_view raw, std::string_view name, std::vector<std::string>* out) {
  Result<Value> obj = asMember(raw, name);
  return obj ? GetStrings(*obj, name, out) : obj.error();
}

}  // namespace qv::json
