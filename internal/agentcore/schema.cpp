// Checking tool arguments against the tool's JSON Schema, so arguments the tool did not ask
// for never reach it. The walk follows the schema, never deeper than the schema goes.

#include <cmath>
#include <string>

#include "internal/agentcore/agent_tool.h"
#include "internal/base/gofmt.h"
#include "internal/base/json.h"
#include "internal/base/utf8.h"

namespace qv::agentcore {
namespace {

using json::Value;

// Maps a JSON value's kind to the schema type name used both for matching and for the "not X" part
// of error texts; signed and unsigned integers both give "integer", and every float gives
// "number", even a whole one such as 2.0.
std::string typeOf(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "boolean";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      return "integer";
    case Value::value_t::number_float:
      return "number";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    default:
      return "value";
  }
}

// "number" accepts every numeric kind, and "integer" also accepts a finite float with no fraction,
// so 3.0 passes while 3.5 and infinity fail; any other name is compared with typeOf, so a name
// typeOf never returns matches nothing.
bool hasType(const Value& v, std::string_view want) {
  if (want == "number") return v.is_number();
  if (want == "integer") {
    if (v.is_number_integer()) return true;
    if (!v.is_number_float()) return false;
    double d = v.get<double>();
    return std::isfinite(d) && d == std::floor(d);
  }
  return typeOf(v) == want;
}

// An empty path means the top-level arguments; nested paths read like "filter.tags[2]".
std::string where(const std::string& path) { return path.empty() ? "arguments" : path; }

// Non-numbers read as 0; every caller here checks is_number first.
double number(const Value& v) { return v.is_number() ? v.get<double>() : 0; }

// Returns the first failure, testing keywords in a fixed order: type, enum, const, numeric bounds,
// string length, array size and items, object members, then anyOf. It recurses only into items,
// properties, additionalProperties and anyOf branches, so the depth is bounded by the schema's,
// not the value's.
Error check(const Value& v, const Value& schema, const std::string& path) {
  if (!schema.is_object()) return nullptr;  // true, or a form we do not read

  // "type" may be one name or an array of names, any one of which may match; non-string entries
  // are skipped and left out of the message, and any other form of "type" accepts every value.
  if (auto t = schema.find("type"); t != schema.end()) {
    bool ok = false;
    std::string names;
    if (t->is_string()) {
      ok = hasType(v, t->get<std::string>());
      names = t->get<std::string>();
    } else if (t->is_array()) {
      for (const Value& one : *t) {
        if (!one.is_string()) continue;
        ok = ok || hasType(v, one.get<std::string>());
        if (!names.empty()) names += " or ";
        names += one.get<std::string>();
      }
    } else {
      ok = true;
    }
    if (!ok) return Errorf("%s: must be %s, not %s", where(path), names, typeOf(v));
  }

  // Membership uses JSON equality, so 1 and "1" differ; an "enum" that is not an array is ignored.
  if (auto e = schema.find("enum"); e != schema.end() && e->is_array()) {
    bool found = false;
    for (const Value& one : *e) found = found || one == v;
    if (!found) return Errorf("%s: is not one of the allowed values", where(path));
  }
  // "const" may be any JSON value; the message shows it in serialized form.
  if (auto c = schema.find("const"); c != schema.end() && *c != v) {
    return Errorf("%s: must be %s", where(path), c->dump());
  }

  // Bounds are compared as doubles and each is ignored unless it is a number; inclusive and
  // exclusive bounds all apply when present, so minimum 1 with exclusiveMinimum 1 rejects 1
  // through the exclusive test.
  if (v.is_number()) {
    double d = number(v);
    if (auto m = schema.find("minimum"); m != schema.end() && m->is_number() && d < number(*m)) {
      return Errorf("%s: must be at least %s", where(path), m->dump());
    }
    if (auto m = schema.find("maximum"); m != schema.end() && m->is_number() && d > number(*m)) {
      return Errorf("%s: must be at most %s", where(path), m->dump());
    }
    if (auto m = schema.find("exclusiveMinimum");
        m != schema.end() && m->is_number() && d <= number(*m)) {
      return Errorf("%s: must be more than %s", where(path), m->dump());
    }
    if (auto m = schema.find("exclusiveMaximum");
        m != schema.end() && m->is_number() && d >= number(*m)) {
      return Errorf("%s: must be less than %s", where(path), m->dump());
    }
  }

  if (v.is_string()) {
    // Length counts UTF-8 code points, not bytes, so "é" is one character against minLength.
    double n = static_cast<double>(RuneCount(v.get<std::string>()));
    if (auto m = schema.find("minLength"); m != schema.end() && m->is_number() && n < number(*m)) {
      return Errorf("%s: must be at least %s characters long", where(path), m->dump());
    }
    if (auto m = schema.find("maxLength"); m != schema.end() && m->is_number() && n > number(*m)) {
      return Errorf("%s: must be at most %s characters long", where(path), m->dump());
    }
  }

  if (v.is_array()) {
    // Held as a double so it compares directly with bounds that may be fractional.
    double n = static_cast<double>(v.size());
    if (auto m = schema.find("minItems"); m != schema.end() && m->is_number() && n < number(*m)) {
      return Errorf("%s: must have at least %s items", where(path), m->dump());
    }
    if (auto m = schema.find("maxItems"); m != schema.end() && m->is_number() && n > number(*m)) {
      return Errorf("%s: must have at most %s items", where(path), m->dump());
    }
    // Only the single-schema form of "items" is read; each element gets "[i]" on its path and the
    // loop stops at the first failing element.
    if (auto items = schema.find("items"); items != schema.end() && items->is_object()) {
      for (size_t i = 0; i < v.size(); ++i) {
        if (Error err = check(v[i], *items, Cat(path, "[", i, "]"))) return err;
      }
    }
  }

  if (v.is_object()) {
    const Value* props = nullptr;
    // props stays null when "properties" is missing or not an object, so every member then falls
    // through to additionalProperties.
    if (auto p = schema.find("properties"); p != schema.end() && p->is_object()) props = &*p;
    // Required names are checked before any member is walked; the first missing one is reported
    // with its full dotted path.
    if (auto r = schema.find("required"); r != schema.end() && r->is_array()) {
      for (const Value& name : *r) {
        if (name.is_string() && !v.contains(name.get<std::string>())) {
          return Errorf("%s: is required", path.empty() ? name.get<std::string>()
                                                        : path + "." + name.get<std::string>());
        }
      }
    }
    // Members not in properties: with no additionalProperties they pass unchecked, with false they
    // are rejected, with an object schema each is checked against it, and with true check returns
    // at once because true is not an object.
    auto extra = schema.find("additionalProperties");
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::string sub = path.empty() ? it.key() : path + "." + it.key();
      if (props != nullptr) {
        if (auto p = props->find(it.key()); p != props->end()) {
          if (Error err = check(it.value(), *p, sub)) return err;
          continue;
        }
      }
      if (extra == schema.end()) continue;
      if (extra->is_boolean() && !extra->get<bool>()) {
        return Errorf("%s: is not a known argument", sub);
      }
      if (Error err = check(it.value(), *extra, sub)) return err;
    }
  }

  // An empty or non-array anyOf is ignored. Otherwise it passes on the first matching branch, or
  // reports the first branch's error; it runs only after every other keyword of this schema has
  // passed.
  if (auto any = schema.find("anyOf"); any != schema.end() && any->is_array() && !any->empty()) {
    Error first;
    for (const Value& one : *any) {
      Error err = check(v, one, path);
      if (!err) return nullptr;
      if (!first) first = err;
    }
    return first;
  }
  return nullptr;
}

}  // namespace

// Arguments are parsed before the schema is looked at, so malformed arguments fail even for a tool
// with no schema, while an empty schema accepts any valid JSON.
Error CheckArguments(std::string_view schema, std::string_view args) {
  Result<Value> v = json::Parse(args);
  if (!v) return Errorf("the arguments are not valid JSON: %s", v.error().Text());
  if (schema.empty()) return nullptr;
  Result<Value> s = json::Parse(schema);
  if (!s) return Errorf("the tool's schema is not valid JSON: %s", s.error().Text());
  return check(*v, *s, "");
}

}  // namespace qv::agentcore
