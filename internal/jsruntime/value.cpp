#include "internal/jsruntime/value.h"

#include <cmath>
#include <vector>

#include "internal/base/gofmt.h"
#include "internal/base/json.h"

namespace qv::jsruntime {

// Wrapping the text in ScriptTypeError is what makes the sandbox throw a TypeError rather than a
// plain Error.
Error TypeError(std::string text) { return MakeError<ScriptTypeError>(std::move(text)); }

Value Value::Null() {
  Value v;
  v.kind_ = Kind::Null;
  return v;
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.b_ = b;
  return v;
}

Value Value::Number(double n) {
  Value v;
  v.kind_ = Kind::Number;
  v.n_ = n;
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.s_ = std::move(s);
  return v;
}

Value Value::Array(List items) {
  Value v;
  v.kind_ = Kind::List;
  v.list_ = std::make_shared<const List>(std::move(items));
  return v;
}

Value Value::Object(Record fields) {
  Value v;
  v.kind_ = Kind::Record;
  v.record_ = std::make_shared<const Record>(std::move(fields));
  return v;
}

Value Value::Func(Function f) {
  Value v;
  v.kind_ = Kind::Function;
  v.fn_ = std::make_shared<const Function>(std::move(f));
  return v;
}

Value Value::Other(std::string what) {
  Value v;
  v.kind_ = Kind::Other;
  v.s_ = std::move(what);
  return v;
}

// The empty list is a function-local static, so the returned reference stays valid for the whole
// program even when this is not a List.
const List& Value::AsList() const {
  static const List empty;
  return list_ ? *list_ : empty;
}

const Record& Value::AsRecord() const {
  static const Record empty;
  return record_ ? *record_ : empty;
}

const Function& Value::AsFunction() const {
  static const Function none;
  return fn_ ? *fn_ : none;
}

// Record is a std::map keyed by std::string without a transparent comparator, so the view is
// copied into a string to search it.
const Value& Value::Get(std::string_view name) const {
  static const Value undefined;
  if (!record_) return undefined;
  auto it = record_->find(std::string(name));
  return it == record_->end() ? undefined : it->second;
}

namespace {

Error noJSON(std::string_view what) {
  return New(Cat("jsruntime: value has no JSON form: ", what));
}

// Writes v; `display` writes descriptions and non-finite numbers instead of failing.
Error appendJSON(std::string* out, const Value& v, bool display) {
  switch (v.kind()) {
    case Value::Kind::Undefined:
    case Value::Kind::Null:
      out->append("null");
      return nullptr;
    case Value::Kind::Bool:
      out->append(v.AsBool() ? "true" : "false");
      return nullptr;
    case Value::Kind::Number:
      if (!std::isfinite(v.AsNumber())) {
        // Only the strict form fails; display mode writes the bare word, for example +Inf,
        // unquoted.
        if (!display) return noJSON(FormatNumber(v.AsNumber()));
        out->append(FormatNumber(v.AsNumber()));
        return nullptr;
      }
      out->append(json::FormatFloat(v.AsNumber()));
      return nullptr;
    case Value::Kind::String:
      json::AppendQuoted(out, v.AsString());
      return nullptr;
    case Value::Kind::List: {
      out->push_back('[');
      bool first = true;
      for (const Value& e : v.AsList()) {
        if (!first) out->push_back(',');
        first = false;
        if (Error err = appendJSON(out, e, display)) return err;
      }
      out->push_back(']');
      return nullptr;
    }
    case Value::Kind::Record: {
      out->push_back('{');
      bool first = true;
      // Map order gives the ascending byte order of keys that the JSON form promises.
      for (const auto& [k, e] : v.AsRecord()) {
        if (!first) out->push_back(',');
        first = false;
        json::AppendQuoted(out, k);
        out->push_back(':');
        if (Error err = appendJSON(out, e, display)) return err;
      }
      out->push_back('}');
      return nullptr;
    }
    case Value::Kind::Function:
      if (!display) return noJSON("function");
      out->append("[function]");
      return nullptr;
    case Value::Kind::Other:
      if (!display) return noJSON(v.AsString());
      out->append("[" + v.AsString() + "]");
      return nullptr;
  }
  return nullptr;
}

// Integers pass through double, so those beyond 2^53 lose precision. Any type not listed, such as
// binary, arrives as Other("binary").
Value fromJSON(const json::Value& j) {
  switch (j.type()) {
    case json::Value::value_t::null:
      return Value::Null();
    case json::Value::value_t::boolean:
      return Value::Bool(j.get<bool>());
    case json::Value::value_t::number_integer:
      return Value::Number(static_cast<double>(j.get<int64_t>()));
    case json::Value::value_t::number_unsigned:
      return Value::Number(static_cast<double>(j.get<uint64_t>()));
    case json::Value::value_t::number_float:
      return Value::Number(j.get<double>());
    case json::Value::value_t::string:
      return Value::String(j.get<std::string>());
    case json::Value::value_t::array: {
      List items;
      items.reserve(j.size());
      for (const json::Value& e : j) items.push_back(fromJSON(e));
      return Value::Array(std::move(items));
    }
    case json::Value::value_t::object: {
      Record fields;
      for (auto it = j.begin(); it != j.end(); ++it) fields.emplace(it.key(), fromJSON(it.value()));
      return Value::Object(std::move(fields));
    }
    default:
      return Value::Other("binary");
  }
}

}  // namespace

size_t TextBytes(const Value& v, size_t stop) {
  size_t n = 0;
  // An explicit stack: values from the host may nest more deeply than a call stack allows.
  std::vector<const Value*> todo{&v};
  // The walk stops as soon as the count passes `stop`, so the result can exceed `stop` but not by
  // much. For example, the list ["abc","defgh"] counts 1 for the list, then 5, then 3, giving 9.
  while (!todo.empty() && n <= stop) {
    const Value* e = todo.back();
    todo.pop_back();
    switch (e->kind()) {
      case Value::Kind::String:
        n += e->AsString().size();
        break;
      case Value::Kind::List:
        n++;
        for (const Value& item : e->AsList()) todo.push_back(&item);
        break;
      case Value::Kind::Record:
        n++;
        for (const auto& [k, item] : e->AsRecord()) {
          n += k.size();
          todo.push_back(&item);
        }
        break;
      case Value::Kind::Other:
        // A value cut for its size counts as more than the whole budget, so any bound checked with
        // maxExportBytes refuses it.
        n += e->AsString() == tooLarge ? maxExportBytes + 1 : 1;
        break;
      default:
        n++;
    }
  }
  return n;
}

Result<std::string> EncodeJSON(const Value& v) {
  // Checked here because appendJSON would otherwise write this as null.
  if (v.IsUndefined()) return noJSON("undefined");
  std::string out;
  if (Error err = appendJSON(&out, v, false)) return err;
  return out;
}

Result<Value> DecodeJSON(std::string_view text) {
  Result<json::Value> parsed = json::Parse(text);
  if (!parsed) return parsed.error();
  return fromJSON(*parsed);
}

std::string FormatNumber(double n) {
  if (std::isnan(n)) return "NaN";
  if (std::isinf(n)) return n > 0 ? "+Inf" : "-Inf";
  // Below 9.2e18 the cast stays inside int64 range, so 1e18 prints as 1000000000000000000. -0.0
  // passes the trunc test and prints as 0.
  if (n == std::trunc(n) && std::fabs(n) < 9.2e18) return Cat(static_cast<int64_t>(n));
  return Sprintf("%v", n);
}

std::string DisplayText(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Undefined:
      return "undefined";
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return v.AsBool() ? "true" : "false";
    case Value::Kind::Number:
      return FormatNumber(v.AsNumber());
    case Value::Kind::String:
      return v.AsString();
    default: {
      std::string out;
      (void)appendJSON(&out, v, true);
      return out;
    }
  }
}

}  // namespace qv::jsruntime
