/*
 * Decodes a JSON object strictly and keeps each member's name, offset, raw text and parsed value
 * in reading order, alongside one combined object value. It refuses repeated names, names outside
 * an allowed list, null members unless told to drop them, and trailing data. DecodeObject walks
 * the names with a Reader and parses each raw value separately through detail::ParseAt, so error
 * offsets stay relative to the whole text. The Get functions read one typed member from a parsed
 * object, treating an absent or null member as nothing to do. CheckMembers only checks names, and
 * deepCopy copies with its own work stack.
 */
#include <algorithm>
#include <set>
#include <vector>

#include "internal/base/json.h"

namespace qv::json {
namespace {

using Kind = StrictError::Kind;

Error strict(Kind kind, int64_t offset, std::string name = {}) {
  return MakeError<StrictError>(kind, offset, std::move(name));
}

const char* kindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    // All three nlohmann number types are reported as number.
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

// Builds messages such as: json: cannot unmarshal number into field "name" of type string.
Error typeError(const Value& v, std::string_view name, std::string_view type) {
  return New(std::string("json: cannot unmarshal ") + kindName(v) + " into field \"" +
             std::string(name) + "\" of type " + std::string(type));
}

// The member `name` of obj, or nullptr when absent or null.
const Value* member(const Value& obj, std::string_view name) {
  // A non-object yields nullptr too, so the Get functions report nothing for it.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// A deep copy of v. nlohmann's own copy (like its comparison and dump) recurses once per level
// and overflows a small thread stack on the deepest documents the reader accepts; this one
// keeps its own stack.
Value deepCopy(const Value& v) {
  struct Step {
    const Value* from;
    Value* to;
  };
  Value out;
  // Each step fills one destination node; popping from the back copies depth first, so the vector
  // grows with the size of the value while the call depth stays flat.
  std::vector<Step> todo{{&v, &out}};
  while (!todo.empty()) {
    Step s = todo.back();
    todo.pop_back();
    if (s.from->is_array()) {
      *s.to = Value::array();
      auto& elements = s.to->get_ref<Value::array_t&>();
      elements.resize(s.from->size());  // never resized again: the pointers below stay valid
      for (size_t i = 0; i < elements.size(); ++i) todo.push_back({&(*s.from)[i], &elements[i]});
    } else if (s.from->is_object()) {
      *s.to = Value::object();
      for (auto it = s.from->begin(); it != s.from->end(); ++it) {
        todo.push_back({&it.value(), &(*s.to)[it.key()]});  // map nodes do not move
      }
    } else {
      *s.to = *s.from;
    }
  }
  return out;
}

}  // namespace

// Linear search in reading order; DecodeObject refuses repeated names, so in its output at most
// one member matches.
const Member* Object::Find(std::string_view name) const {
  for (const Member& m : members) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

Result<Object> DecodeObject(std::string_view text, const ObjectRules& rules, ReadOptions opts) {
  Reader r(text, opts);
  Result<Token> first = r.Next();
  if (!first) return first.error();
  // Offset 0, whatever whitespace comes before the non-object value.
  if (first->kind != TokenKind::BeginObject) return strict(Kind::NotObject, 0);
  Object out;
  out.value = Value::object();
  std::set<std::string, std::less<>> seen;
  for (;;) {
    // Taken before the name is read, this offset marks where the member starts and is the one
    // every strict error about it reports.
    int64_t offset = r.Offset();
    Result<Token> name = r.Next();
    if (!name) return name.error();
    if (name->kind == TokenKind::EndObject) break;
    if (name->kind != TokenKind::String) return strict(Kind::NameNotString, offset);
    // The allowed check comes before the repeat check, so a repeated unlisted name is reported as
    // Unknown; an empty list allows every name.
    if (!rules.allowed.empty() &&
        std::find(rules.allowed.begin(), rules.allowed.end(), name->text) == rules.allowed.end()) {
      return strict(Kind::Unknown, offset, name->text);
    }
    if (!seen.insert(name->text).second) return strict(Kind::Duplicate, offset, name->text);
    Result<std::string_view> raw = r.RawValue();
    if (!raw) return raw.error();
    // The base is the raw value's position in text, so a syntax or strict error inside the value
    // reports an offset in the whole text, not in the slice.
    Result<Value> v = detail::ParseAt(*raw, opts, raw->data() - text.data());
    if (!v) return v.error();
    // With nullIsAbsent set, a null member is dropped before it reaches either the combined value
    // or members.
    if (v->is_null()) {
      if (rules.nullIsAbsent) continue;
      return strict(Kind::NullMember, offset, name->text);
    }
    // The combined object gets a copy, and the member keeps the parsed value itself.
    out.value[name->text] = deepCopy(*v);
    out.members.push_back(Member{std::move(name->text), offset, *raw, std::move(*v)});
  }
  Result<Token> extra = r.Next();
  // After the closing brace only a clean end of input is accepted; a second value or any read
  // error becomes Trailing at where the reader stopped.
  if (extra || !Is(extra.error(), ErrEOF)) return strict(Kind::Trailing, r.Offset());
  return out;
}

Error CheckMembers(const Value& v, std::initializer_list<std::string_view> allowed) {
  if (!v.is_object())
    return New(std::string("json: cannot unmarshal ") + kindName(v) + " into an object");
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Every member name must be listed. The first unlisted name, in the object's iteration order,
    // is reported; values are not examined.
    if (std::find(allowed.begin(), allowed.end(), it.key()) == allowed.end()) {
      return New("json: unknown field \"" + it.key() + "\"");
    }
  }
  return nullptr;
}

Error GetString(const Value& obj, std::string_view name, std::string* out) {
  const Value* v = member(obj, name);
  if (v == nullptr) return nullptr;
  if (!v->is_string()) return typeError(*v, name, "string");
  *out = v->get_ref<const std::string&>();
  return nullptr;
}

Error GetBool(const Value& obj, std::string_view name, bool* out) {
  const Value* v = member(obj, name);
  if (v == nullptr) return nullptr;
  if (!v->is_boolean()) return typeError(*v, name, "bool");
  *out = v->get<bool>();
  return nullptr;
}

Error GetInt64(const Value& obj, std::string_view name, int64_t* out) {
  const Value* v = member(obj, name);
  if (v == nullptr) return nullptr;
  // nlohmann counts unsigned numbers as integers too, so this branch takes only signed ones. An
  // unsigned value is accepted up to INT64_MAX, so 9223372036854775808 is refused. A float such as
  // 1.0 is refused as well.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    *out = v->get<int64_t>();
    return nullptr;
  }
  if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t{INT64_MAX}) {
    *out = static_cast<int64_t>(v->get<uint64_t>());
    return nullptr;
  }
  return typeError(*v, name, "int64");
}

Error GetDouble(const Value& obj, std::string_view name, double* out) {
  const Value* v = member(obj, name);
  if (v == nullptr) return nullptr;
  // Any of the three number types is accepted and converted to double.
  if (!v->is_number()) return typeError(*v, name, "float64");
  *out = v->get<double>();
  return nullptr;
}

Error GetStrings(const Value& obj, std::string_view name, std::vector<std::string>* out) {
  const Value* v = member(obj, name);
  if (v == nullptr) return nullptr;
  if (!v->is_array()) return typeError(*v, name, "[]string");
  std::vector<std::string> list;
  for (const Value& e : *v) {
    // A null element becomes an empty string; any other non-string refuses the list, and *out is
    // only assigned once every element has passed.
    if (e.is_null()) {
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.get<std::string>());
    } else {
      return typeError(e, name, "string");
    }
  }
  *out = std::move(list);
  return nullptr;
}

}  // namespace qv::json
