#pragma once
// Value: the host's side of everything that crosses the script sandbox's boundary.
//
// Arguments and globals the host hands to a script, and results and arguments a script hands
// back, are plain data: undefined, null, truth values, numbers, texts, lists and records (keys
// in ascending byte order), plus host functions going in. Anything a script hands out that is
// not plain data (a function, a symbol, a cycle, something nested too deeply) arrives as an
// `Other` value carrying a short description, so the receiver decides whether that is an error.
//
// Values are immutable once built and share their lists, records and functions, so copies are
// cheap and safe to pass between threads. A host function runs on the thread that runs the
// script step calling it; see sandbox.h.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace qv::jsruntime {

// Most bytes of text (texts and record keys) exported from a script at once: one result, or
// all the arguments of one host-function call. Past it, values arrive as Other("too large").
inline constexpr size_t maxExportBytes = 1u << 20;
// Most values read at once, and how deeply lists and records are read; past them, Other values
// stand in.
inline constexpr size_t maxExportValues = 100000;
inline constexpr int maxExportDepth = 256;
// The description of the Other value that stands in for what was cut for its size.
inline constexpr char tooLarge[] = "too large";

class Value;
using List = std::vector<Value>;
using Record = std::map<std::string, Value>;
// A host function as a script sees it. Its error is thrown into the script as an Error whose
// message is the error's text (a TypeError when the error is a `ScriptTypeError`). A C++
// exception escaping it ends the script step as a panic (sandbox.h).
using Function = std::function<Result<Value>(const List& args)>;

// An error a host function returns to have the script see a TypeError.
class ScriptTypeError final : public ErrorValue {
 public:
  explicit ScriptTypeError(std::string text) : text(std::move(text)) {}
  std::string Text() const override { return text; }
  std::string text;
};
Error TypeError(std::string text);

class Value {
 public:
  enum class Kind { Undefined, Null, Bool, Number, String, List, Record, Function, Other };

  Value() = default;  // undefined
  static Value Null();
  static Value Bool(bool b);
  static Value Number(double n);
  static Value String(std::string s);
  static Value Array(List items);
  static Value Object(Record fields);
  static Value Func(Function f);
  // Something that is not plain data, described by `what` ("function", "symbol", "cycle").
  static Value Other(std::string what);

  Kind kind() const { return kind_; }
  bool IsUndefined() const { return kind_ == Kind::Undefined; }
  bool IsNull() const { return kind_ == Kind::Null; }
  bool IsString() const { return kind_ == Kind::String; }
  bool IsRecord() const { return kind_ == Kind::Record; }
  bool IsList() const { return kind_ == Kind::List; }

  bool AsBool() const { return b_; }
  double AsNumber() const { return n_; }
  // The text of a String, or the description of an Other.
  const std::string& AsString() const { return s_; }
  const List& AsList() const;
  const Record& AsRecord() const;
  const Function& AsFunction() const;

  // The member `name` of a Record; undefined when absent or when this is not a Record.
  const Value& Get(std::string_view name) const;

 private:
  Kind kind_ = Kind::Undefined;
  bool b_ = false;
  double n_ = 0;
  std::string s_;
  std::shared_ptr<const List> list_;
  std::shared_ptr<const Record> record_;
  std::shared_ptr<const Function> fn_;
};

// The bytes of text in `v` (texts, record keys, and one for every other value), counted until
// the count passes `stop`; a caller that bounds an encoding checks it before encoding. A value
// that arrived as Other("too large") counts as more than maxExportBytes.
size_t TextBytes(const Value& v, size_t stop);

// The value as compact JSON: record keys in ascending byte order; <, >, &, U+2028 and U+2029
// as \u escapes; integral numbers without a fraction. Undefined at the top, functions, other
// values and numbers that are not finite have no JSON form ("jsruntime: value has no JSON
// form: <what>"); undefined inside a list or record is written as null.
Result<std::string> EncodeJSON(const Value& v);

// A parsed JSON text as a Value (objects become Records, arrays Lists). Duplicate member names
// and trailing data are refused.
Result<Value> DecodeJSON(std::string_view text);

// The value's text for a log line: texts as they are, numbers in their shortest decimal form,
// truth values as true or false, null and undefined by name, lists and records as compact JSON
// with descriptions in place of what has no JSON form.
std::string DisplayText(const Value& v);

// A number the way a script's log line and result show it: integers up to 2^63 in whole
// digits, everything else in its shortest decimal or exponent form.
std::string FormatNumber(double n);

}  // namespace qv::jsruntime
