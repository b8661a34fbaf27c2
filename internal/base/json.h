#pragma once
// Strict JSON reading and Go-compatible JSON writing on top of nlohmann-json.
//
// Reading. `Reader` walks a whole text as a stream of tokens the way a streaming decoder does,
// and reports `Offset()`, the bytes consumed so far, so readers of configuration and manifests
// can say where a refused member starts: after the `{` token the offset points just past the
// brace; after a value just past that value (separators and white space that follow are not
// consumed until the next read). `Parse` reads exactly one value, refusing duplicate member
// names and trailing data. `DecodeObject` reads one top-level object against a set of allowed
// member names. Strings are decoded as JSON says; invalid UTF-8 inside a string becomes U+FFFD
// per byte, and a lone surrogate escape becomes U+FFFD, unless `ReadOptions::strictUTF8` asks
// for a refusal. Numbers keep their text in tokens; parsed values keep integers exact (signed
// or unsigned 64-bit) and everything with a fraction or exponent as a double, so 5 and 5.0 stay
// distinguishable.
//
// Writing. `Marshal` and `MarshalIndent` produce the bytes Go's encoding/json produces for the
// same data: < > & as \u003c \u003e \u0026, U+2028 and U+2029 escaped, each invalid UTF-8 byte
// as \ufffd, control characters as \u00XX except \n \r \t, object keys sorted by bytes
// (`Value`; an `OrderedValue` keeps its insertion order, as a struct keeps its field order),
// numbers in Go's float64 form (plain decimals from 1e-6 up to 1e21, exponents outside).
//
// Nothing here throws; everything is safe to use from any thread on distinct objects.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace qv::json {

using Value = nlohmann::json;
using OrderedValue = nlohmann::ordered_json;

// The input ended cleanly between top-level values.
inline constinit const Sentinel ErrEOF{"EOF"};
// The input ended inside a value.
inline constinit const Sentinel ErrUnexpectedEOF{"unexpected EOF"};

// Broken JSON text. Offset: the bytes read up to and including the offending byte.
class SyntaxError final : public ErrorValue {
 public:
  SyntaxError(std::string msg, int64_t offset) : msg(std::move(msg)), offset(offset) {}
  std::string Text() const override { return msg; }
  std::string msg;
  int64_t offset;
};

// A document that is valid JSON but breaks the strict rules.
class StrictError final : public ErrorValue {
 public:
  enum class Kind {
    NotObject,      // the document is not an object
    NameNotString,  // a member name is not a string
    Unknown,        // a member name outside the allowed set (exact bytes)
    Duplicate,      // a member name given twice in one object
    NullMember,     // a member whose value is null where null is refused
    Trailing,       // more than whitespace after the value
  };
  StrictError(Kind kind, int64_t offset, std::string name)
      : kind(kind), offset(offset), name(std::move(name)) {}
  std::string Text() const override;
  Kind kind;
  int64_t offset;    // Reader offset before the member's name (Trailing: after the attempt)
  std::string name;  // the member's name, when there is one
};

struct ReadOptions {
  // Refuse invalid UTF-8 and lone surrogate escapes in strings instead of replacing them.
  bool strictUTF8 = false;
};

enum class TokenKind { BeginObject, EndObject, BeginArray, EndArray, String, Number, Bool, Null };

struct Token {
  TokenKind kind;
  std::string text;      // String: the decoded value; Number: the literal as written
  bool boolean = false;  // Bool: the value
};

class Reader {
 public:
  explicit Reader(std::string_view text, ReadOptions opts = {});

  // Bytes consumed so far.
  int64_t Offset() const { return static_cast<int64_t>(pos_); }

  // The next token. Commas and colons are checked and skipped. At the end of input between
  // top-level values: ErrEOF; inside a value: ErrUnexpectedEOF. A failed read leaves Offset at
  // the offending byte and every later call returns the same error.
  Result<Token> Next();

  // One whole value (of any kind) at the current position, validated, as its raw bytes without
  // surrounding white space. A failure leaves Offset where the value would have started.
  Result<std::string_view> RawValue();

  // Whether another element or member follows in the current array or object (or another
  // value at the top level). Consumes nothing.
  bool More() const;

  // Whether only white space remains. Consumes nothing.
  bool AtEnd() const;

  // How deeply arrays and objects may nest.
  static constexpr size_t maxDepth = 10000;

 private:
  enum class State : uint8_t {
    TopValue,
    ArrayStart,
    ArrayValue,
    ArrayComma,
    ObjectStart,
    ObjectKey,
    ObjectColon,
    ObjectValue,
    ObjectComma,
  };

  Result<Token> next(bool decode);
  Error fail(Error err);
  Error tokenError(unsigned char c) const;
  Error scanString(std::string* out);
  Error scanNumber();
  Error scanLiteral(std::string_view word);
  bool valueAllowed() const;
  void valueEnd();
  size_t skipSpace(size_t p) const;

  std::string_view text_;
  ReadOptions opts_;
  size_t pos_ = 0;
  State state_ = State::TopValue;
  std::vector<State> stack_;
  Error err_;  // sticky
};

// Exactly one JSON value: duplicate member names (StrictError Duplicate, at every level) and
// anything but white space after the value (StrictError Trailing) are refused.
Result<Value> Parse(std::string_view text, ReadOptions opts = {});

namespace detail {
// Parse for a piece of a larger text that starts `base` bytes into it; offsets in errors count
// from the start of the larger text.
Result<Value> ParseAt(std::string_view text, ReadOptions opts, int64_t base);
}  // namespace detail

// One top-level member of a strictly decoded object.
struct Member {
  std::string name;
  int64_t offset;        // Reader offset before the name was read
  std::string_view raw;  // the value's bytes in the decoded text
  Value value;
};

struct ObjectRules {
  // The names accepted, compared byte for byte; empty accepts every name.
  std::vector<std::string_view> allowed;
  // A member whose value is null counts as absent (left out of the result); when false it is
  // refused (StrictError NullMember).
  bool nullIsAbsent = true;
};

struct Object {
  std::vector<Member> members;  // in document order, null members left out per the rules
  Value value;                  // the same members as one object value

  const Member* Find(std::string_view name) const;
};

// Reads `text` as exactly one object under `rules`: the first token must open an object
// (StrictError NotObject); each member name must be a string, allowed and new in this object
// (errors carry the offset before the name); values are parsed strictly (duplicate names at
// any depth refused); after the closing brace only the end of input is accepted (StrictError
// Trailing with the reader's offset after that attempt).
Result<Object> DecodeObject(std::string_view text, const ObjectRules& rules = {},
                            ReadOptions opts = {});

// Refuses a member of the object `v` whose name is not in `allowed` ("json: unknown field
// \"x\""); for checking nested records. A `v` that is not an object is refused too.
Error CheckMembers(const Value& v, std::initializer_list<std::string_view> allowed);

// Typed reads of one member of an object value. An absent or null member leaves *out as it is.
// A value of the wrong type gives "json: cannot unmarshal <kind> into field \"name\" of type
// <type>"; Int64 takes only whole numbers written without fraction or exponent that fit.
Error GetString(const Value& obj, std::string_view name, std::string* out);
Error GetBool(const Value& obj, std::string_view name, bool* out);
Error GetInt64(const Value& obj, std::string_view name, int64_t* out);
Error GetDouble(const Value& obj, std::string_view name, double* out);
Error GetStrings(const Value& obj, std::string_view name, std::vector<std::string>* out);

// Reads the object at the start of `text` the way a standard decoder fills a record: each
// member name is matched to one of `fields` without regard to ASCII letter case (an exact match
// preferred), and `member` is called with that field's index and the member's raw value in
// document order, so a repeated name's last value wins. A name that matches no field is refused
// ("json: unknown field \"x\"") when `refuseUnknown`, else skipped. A text that does not start
// with an object: "json: cannot unmarshal <kind> into an object". Broken JSON inside the object
// gives the reader's error. Returns the bytes read, up to just past the closing brace; what may
// follow is the caller's to decide.
Result<size_t> ReadLenientObject(
    std::string_view text, std::span<const std::string_view> fields, bool refuseUnknown,
    const std::function<Error(size_t field, std::string_view raw)>& member);

// Typed reads of one raw member value (as ReadLenientObject hands it over) with the rules and
// texts of the Get functions above: null leaves *out as it is; `name` names the field in errors.
// A number outside the range of a double is refused as Parse refuses it.
Error DecodeString(std::string_view raw, std::string_view name, std::string* out);
Error DecodeBool(std::string_view raw, std::string_view name, bool* out);
Error DecodeDouble(std::string_view raw, std::string_view name, double* out);
Error DecodeStrings(std::string_view raw, std::string_view name, std::vector<std::string>* out);

struct WriteOptions {
  std::string prefix;         // written at the start of every indented line but the first
  std::string indent;         // empty: compact
  bool escapeHTML = true;     // < > & as \u003c \u003e \u0026
  bool finalNewline = false;  // one line feed after the value (as a stream encoder writes)
};

// Errors: NaN or infinite numbers ("json: unsupported value: NaN"), binary values.
Result<std::string> Encode(const Value& v, const WriteOptions& opts);
Result<std::string> Encode(const OrderedValue& v, const WriteOptions& opts);

inline Result<std::string> Marshal(const Value& v) { return Encode(v, {}); }
inline Result<std::string> Marshal(const OrderedValue& v) { return Encode(v, {}); }
inline Result<std::string> MarshalIndent(const Value& v, std::string_view indent = "  ") {
  WriteOptions opts;
  opts.indent = indent;
  return Encode(v, opts);
}
inline Result<std::string> MarshalIndent(const OrderedValue& v, std::string_view indent = "  ") {
  WriteOptions opts;
  opts.indent = indent;
  return Encode(v, opts);
}

// Appends s as a JSON string literal in Go's form (quotes included).
void AppendQuoted(std::string* out, std::string_view s, bool escapeHTML = true);
// A float64 the way Go's encoding/json writes it ("1e+21", "0.000001", "1e-7", "5").
std::string FormatFloat(double f);

}  // namespace qv::json
