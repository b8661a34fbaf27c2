/*
 * Reads extension manifests into a checked Manifest and checks call arguments against its
 * parameter schema. ParseManifest, ParseSchema and decodeProperty each give
 * json::ReadLenientObject a list of known field names and decode the member at each field index
 * into locals. They then apply the header's limits in a fixed order and return the first failure.
 * The accepted schema is written out again in one fixed layout by CanonicalParameters. Validate
 * later uses the same Schema to turn an argument object into a jsruntime::Record, one checkValue
 * per member.
 */
#include "internal/extension/manifest.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>

#include "internal/base/gofmt.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/net/ip.h"

namespace qv::extension {
namespace {

// ASCII only: upper-case letters and every non-ASCII byte are refused.
bool lowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// "^[a-z0-9][a-z0-9-]*$"
bool matchesID(std::string_view id) {
  // The first character must be a letter or digit; later ones may also be hyphens. "my-tool"
  // passes, while "-tool" and "My" fail.
  if (id.empty() || !lowerAlnum(id[0])) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return lowerAlnum(c) || c == '-'; });
}

// Lower-case labels of letters, digits and inner hyphens, at least two joined by dots.
bool matchesHost(std::string_view host) {
  // Splitting on dots gives "a..b" and a trailing dot an empty label, and "localhost" a single
  // label; all of these are refused.
  std::vector<std::string_view> labels = Split(host, ".");
  if (labels.size() < 2) return false;
  for (std::string_view l : labels) {
    // Hyphens may appear only inside a label: "my-api.example.com" passes, "-api.example.com"
    // fails.
    if (l.empty() || !lowerAlnum(l.front()) || !lowerAlnum(l.back())) return false;
    if (!std::all_of(l.begin(), l.end(), [](char c) { return lowerAlnum(c) || c == '-'; })) {
      return false;
    }
  }
  return true;
}

// A from past the end counts as nothing left, so the check succeeds.
bool afterOnlySpace(std::string_view text, size_t from) {
  return TrimSpace(text.substr(std::min(from, text.size()))).empty();
}

// Declared ahead because an array property's items are decoded with this same function.
Result<Property> decodeProperty(std::string_view raw);

// The members of a JSON object with free names (a map), in document order.
Error forEachMember(std::string_view raw,
                    const std::function<Error(const std::string&, std::string_view)>& fn) {
  json::Reader r(raw);
  Result<json::Token> first = r.Next();
  if (!first) return first.error();
  // A null map has no members and is not an error.
  if (first->kind == json::TokenKind::Null) return nullptr;
  if (first->kind != json::TokenKind::BeginObject) {
    return New("json: cannot unmarshal " + std::string(TrimSpace(raw).substr(0, 16)) +
               " into a map of parameters");
  }
  // Each round reads a member name, takes its value as raw text and lets fn decode it; the first
  // error from the reader or from fn ends the walk.
  for (;;) {
    Result<json::Token> name = r.Next();
    if (!name) return name.error();
    if (name->kind == json::TokenKind::EndObject) return nullptr;
    Result<std::string_view> value = r.RawValue();
    if (!value) return value.error();
    if (Error err = fn(name->text, *value)) return err;
  }
}

Result<Property> decodeProperty(std::string_view raw) {
  static constexpr std::string_view fields[] = {"type", "description", "enum", "items"};
  Property p;
  // A null property decodes to an empty Property, whose empty Type validateProperty later refuses.
  if (TrimSpace(raw) == "null") return p;
  Result<size_t> n =
      json::ReadLenientObject(raw, fields, true, [&](size_t f, std::string_view v) -> Error {
        switch (f) {
          case 0:
            return json::DecodeString(v, "type", &p.Type);
          case 1:
            return json::DecodeString(v, "description", &p.Description);
          case 2:
            return json::DecodeStrings(v, "enum", &p.Enum);
          // The items field: null clears it, and anything else decodes recursively into a shared
          // const Property.
          default: {
            if (TrimSpace(v) == "null") {
              p.Items = nullptr;
              return nullptr;
            }
            Result<Property> items = decodeProperty(v);
            if (!items) return items.error();
            p.Items = std::make_shared<const Property>(std::move(*items));
            return nullptr;
          }
        }
      });
  if (!n) return n.error();
  return p;
}

Error validateProperty(const std::string& name, const Property& p) {
  // Counted in characters, not bytes, so 64 two-byte letters pass.
  const size_t chars = RuneCount(name);
  if (chars == 0 || chars > 64) {
    return Errorf("extension: parameter name %q is not 1..64 characters", name);
  }
  if (p.Type == "string") {
    if (p.Items) return Errorf("extension: parameter %q is a string and cannot have items", name);
    // The enum list is bounded in count, each value is bounded in characters, and an empty value
    // is refused.
    if (p.Enum.size() > maxEnum) {
      return Errorf("extension: parameter %q has more than %d enum values", name, maxEnum);
    }
    for (const std::string& v : p.Enum) {
      const size_t n = RuneCount(v);
      if (n == 0 || n > maxEnumValue) {
        return Errorf("extension: parameter %q has an enum value longer than %d characters", name,
                      maxEnumValue);
      }
    }
    return nullptr;
  }
  // Scalar types take neither items nor enum.
  if (p.Type == "number" || p.Type == "integer" || p.Type == "boolean") {
    if (p.Items || !p.Enum.empty()) {
      return Errorf("extension: parameter %q cannot have items or enum", name);
    }
    return nullptr;
  }
  // Arrays nest one level only: the items must be a scalar with no items or enum of its own.
  if (p.Type == "array") {
    if (!p.Items) return Errorf("extension: parameter %q needs items", name);
    const std::string& t = p.Items->Type;
    if (t != "string" && t != "number" && t != "integer" && t != "boolean") {
      return Errorf("extension: parameter %q has an unsupported item type %q", name, t);
    }
    if (p.Items->Items || !p.Items->Enum.empty()) {
      return Errorf("extension: parameter %q has unsupported item details", name);
    }
    return nullptr;
  }
  // Any other type, including an empty or missing one, is refused.
  return Errorf("extension: parameter %q has unsupported type %q", name, p.Type);
}

Result<std::vector<std::string>> parseNetwork(const std::vector<std::string>& hosts) {
  if (hosts.empty()) return std::vector<std::string>{};
  if (hosts.size() > maxNetworkHosts) {
    return Errorf("extension: at most %d network hosts may be declared", maxNetworkHosts);
  }
  std::vector<std::string> out;
  for (const std::string& h : hosts) {
    // Length is checked in bytes before the pattern, so an overlong name fails with its own
    // message.
    if (h.size() > maxHostLength) {
      return Errorf("extension: the network host %q is longer than %d bytes", h, maxHostLength);
    }
    if (!matchesHost(h)) {
      return Errorf(
          "extension: %q is not a lowercase domain name (a scheme, port, path or wildcard is not "
          "allowed)",
          h);
    }
    if (net::ParseIP(h)) return Errorf("extension: %q is an address, not a domain", h);
    // A linear search keeps declaration order; "a.com" listed twice is refused at its second
    // appearance.
    if (std::find(out.begin(), out.end(), h) != out.end()) {
      return Errorf("extension: the network host %q is declared twice", h);
    }
    out.push_back(h);
  }
  return out;
}

void appendStrings(std::string* out, const std::vector<std::string>& list) {
  out->push_back('[');
  for (size_t i = 0; i < list.size(); i++) {
    if (i > 0) out->push_back(',');
    json::AppendQuoted(out, list[i]);
  }
  out->push_back(']');
}

// Writes type first, leaves out description, enum and items when they are empty or unset, and
// recurses for items.
void appendProperty(std::string* out, const Property& p) {
  out->append(R"({"type":)");
  json::AppendQuoted(out, p.Type);
  if (!p.Description.empty()) {
    out->append(R"(,"description":)");
    json::AppendQuoted(out, p.Description);
  }
  if (!p.Enum.empty()) {
    out->append(R"(,"enum":)");
    appendStrings(out, p.Enum);
  }
  if (p.Items) {
    out->append(R"(,"items":)");
    appendProperty(out, *p.Items);
  }
  out->push_back('}');
}

// Durations of whole nanoseconds from seconds, truncated toward zero; values beyond the range
// of a duration saturate (and are refused by the caller's upper bound).
Duration fromSeconds(double secs) {
  // 9.2e18 ns lies just below the int64 limit of about 9.22e18, which keeps the cast in range: 2.5
  // s gives 2500000000 ns, while 1e12 s gives Duration::max().
  const double ns = secs * 1e9;
  if (ns >= 9.2e18) return Duration::max();
  return Duration(static_cast<int64_t>(ns));
}

}  // namespace

Result<Schema> ParseSchema(std::string_view raw) {
  // The size limit applies to the raw text, surrounding whitespace included.
  if (raw.size() > maxSchema) {
    return Errorf("extension: parameters are larger than %d bytes", maxSchema);
  }
  const std::string_view trimmed = TrimSpace(raw);
  // Absent parameters reach here from ParseManifest as an empty view and are refused like null.
  if (trimmed.empty() || trimmed == "null") {
    return New("extension: parameters must be a JSON object");
  }
  static constexpr std::string_view fields[] = {"type", "description", "properties", "required",
                                                "additionalProperties"};
  Schema s;
  Result<size_t> n =
      json::ReadLenientObject(trimmed, fields, true, [&](size_t f, std::string_view v) -> Error {
        switch (f) {
          case 0:
            return json::DecodeString(v, "type", &s.Type);
          case 1:
            return json::DecodeString(v, "description", &s.Description);
          case 2:
            // Cleared first, so each decoding of properties starts from an empty map;
            // insert_or_assign then keeps the last value of a name repeated inside it.
            s.Properties.clear();
            return forEachMember(v, [&](const std::string& name, std::string_view pv) -> Error {
              Result<Property> p = decodeProperty(pv);
              if (!p) return p.error();
              s.Properties.insert_or_assign(name, std::move(*p));
              return nullptr;
            });
          case 3:
            return json::DecodeStrings(v, "required", &s.Required);
          default: {
            // Null resets the optional, which the check below then refuses.
            if (TrimSpace(v) == "null") {
              s.AdditionalProperties.reset();
              return nullptr;
            }
            bool b = false;
            if (Error err = json::DecodeBool(v, "additionalProperties", &b)) return err;
            s.AdditionalProperties = b;
            return nullptr;
          }
        }
      });
  // %w wraps the reader's error so its identity can still be matched.
  if (!n) return Errorf("extension: parameters: %w", n.error());
  // n is the offset just past the object; anything but whitespace after it is refused.
  if (!afterOnlySpace(trimmed, *n)) return New("extension: trailing manifest data");
  if (s.Type != "object") return New("extension: parameters must have type object");
  // additionalProperties must be present and false; absent, null and true are all refused.
  if (!s.AdditionalProperties || *s.AdditionalProperties) {
    return New("extension: parameters must set additionalProperties to false");
  }
  if (s.Properties.size() > maxProperties) {
    return Errorf("extension: at most %d parameters are allowed", maxProperties);
  }
  // Every required name must be declared, and none may appear twice.
  std::set<std::string> seen;
  for (const std::string& r : s.Required) {
    if (!s.Properties.contains(r)) {
      return Errorf("extension: required parameter %q is not declared", r);
    }
    if (!seen.insert(r).second) return Errorf("extension: required parameter %q is repeated", r);
  }
  for (const auto& [name, p] : s.Properties) {
    if (Error err = validateProperty(name, p)) return err;
  }
  return s;
}

// The layout is type, then description when non-empty, properties (null when there are none),
// required when non-empty, and additionalProperties when set. A schema with one optional string
// "q" comes out as
// {"type":"object","properties":{"q":{"type":"string"}},"additionalProperties":false}.
std::string CanonicalParameters(const Schema& s) {
  std::string out = R"({"type":)";
  json::AppendQuoted(&out, s.Type);
  if (!s.Description.empty()) {
    out.append(R"(,"description":)");
    json::AppendQuoted(&out, s.Description);
  }
  out.append(R"(,"properties":)");
  if (s.Properties.empty()) {
    out.append("null");
  } else {
    out.push_back('{');
    bool first = true;
    for (const auto& [name, p] : s.Properties) {
      if (!first) out.push_back(',');
      first = false;
      json::AppendQuoted(&out, name);
      out.push_back(':');
      appendProperty(&out, p);
    }
    out.push_back('}');
  }
  if (!s.Required.empty()) {
    out.append(R"(,"required":)");
    appendStrings(&out, s.Required);
  }
  if (s.AdditionalProperties) {
    out.append(*s.AdditionalProperties ? R"(,"additionalProperties":true)"
                                       : R"(,"additionalProperties":false)");
  }
  out.push_back('}');
  return out;
}

// One row per declared property, marked required when its name appears in s.Required.
std::vector<Param> Params(const Schema& s) {
  std::vector<Param> out;
  for (const auto& [name, p] : s.Properties) {
    Param row;
    row.Name = name;
    row.Type = p.Type;
    row.Description = p.Description;
    row.Required = std::find(s.Required.begin(), s.Required.end(), name) != s.Required.end();
    row.Enum = p.Enum;
    out.push_back(std::move(row));
  }
  return out;
}

Result<Manifest> ParseManifest(std::string_view data) {
  if (data.size() > maxManifest) {
    return Errorf("extension: the manifest is larger than %d bytes", maxManifest);
  }
  static constexpr std::string_view fields[] = {"id",         "name",           "description",
                                                "parameters", "timeoutSeconds", "network"};
  std::string id, name, description;
  std::string_view parameters;
  double timeoutSeconds = 0;
  std::vector<std::string> network;
  Result<size_t> n =
      json::ReadLenientObject(data, fields, true, [&](size_t f, std::string_view v) -> Error {
        switch (f) {
          case 0:
            return json::DecodeString(v, "id", &id);
          case 1:
            return json::DecodeString(v, "name", &name);
          case 2:
            return json::DecodeString(v, "description", &description);
          case 3:
            // Kept as raw text inside data and parsed only after the host list has passed.
            parameters = v;
            return nullptr;
          case 4:
            return json::DecodeDouble(v, "timeoutSeconds", &timeoutSeconds);
          default:
            // Null clears the host list, which parseNetwork then accepts as empty.
            if (TrimSpace(v) == "null") {
              network.clear();
              return nullptr;
            }
            return json::DecodeStrings(v, "network", &network);
        }
      });
  if (!n) return Errorf("extension: manifest: %w", n.error());
  if (!afterOnlySpace(data, *n)) return New("extension: trailing manifest data");

  // Name and description are stored trimmed and their lengths checked after trimming. The id is
  // not trimmed, so " tool" fails the id pattern.
  const std::string trimmedName(TrimSpace(name));
  const std::string trimmedDescription(TrimSpace(description));
  // The id limit counts bytes, which equal characters because the pattern allows only ASCII.
  if (!matchesID(id) || id.size() > maxID)
    return Errorf("extension: %q is not an extension id", id);
  if (trimmedName.empty()) return New("extension: an extension needs a name");
  if (RuneCount(trimmedName) > maxName) {
    return Errorf("extension: the name is longer than %d characters", maxName);
  }
  if (trimmedDescription.empty()) return New("extension: an extension needs a description");
  if (RuneCount(trimmedDescription) > maxDescription) {
    return Errorf("extension: the description is longer than %d characters", maxDescription);
  }
  // Checks run in order: id, name, description, network, parameters, timeout; the first failure is
  // what the caller sees.
  Result<std::vector<std::string>> hosts = parseNetwork(network);
  if (!hosts) return hosts.error();
  Result<Schema> schema = ParseSchema(parameters);
  if (!schema) return schema.error();

  // A missing, zero or negative timeoutSeconds takes the default. A positive value so small that
  // it truncates to 0 ns, such as 1e-10, falls back to it at the next line.
  Duration timeout = timeoutSeconds > 0 ? fromSeconds(timeoutSeconds) : defaultTimeout;
  if (timeout <= Duration::zero()) timeout = defaultTimeout;
  if (timeout > maxTimeout) {
    return Errorf("extension: the timeout must not exceed %s", FormatDuration(maxTimeout));
  }

  Manifest m;
  m.ID = id;
  m.Name = trimmedName;
  m.Description = trimmedDescription;
  // The stored parameters text is the canonical rewrite, not the manifest's own bytes.
  m.Parameters = CanonicalParameters(*schema);
  m.Schema = std::move(*schema);
  m.Timeout = timeout;
  m.Network = std::move(*hosts);
  return m;
}

// Arguments.

namespace {

Result<jsruntime::Value> checkValue(const Property& p, std::string_view raw) {
  const std::string_view v = TrimSpace(raw);
  // Null is refused for every type, so an optional argument must be left out rather than sent as
  // null.
  if (v.empty() || v == "null") return New("must not be null");
  if (p.Type == "string") {
    json::Reader r(v);
    Result<json::Token> t = r.Next();
    // Exactly one string token, with nothing after it.
    if (!t || t->kind != json::TokenKind::String || !r.AtEnd()) return New("must be a string");
    if (!p.Enum.empty() && std::find(p.Enum.begin(), p.Enum.end(), t->text) == p.Enum.end()) {
      std::string joined;
      // Lists the allowed values in declaration order, for example "must be one of: a, b".
      for (size_t i = 0; i < p.Enum.size(); i++) joined += (i > 0 ? ", " : "") + p.Enum[i];
      return Errorf("must be one of: %s", joined);
    }
    return jsruntime::Value::String(std::move(t->text));
  }
  if (p.Type == "number" || p.Type == "integer") {
    json::Reader r(v);
    Result<json::Token> t = r.Next();
    const bool isNumber = t && t->kind == json::TokenKind::Number && r.AtEnd();
    if (p.Type == "number") {
      if (!isNumber) return New("must be a number");
      errno = 0;
      const double d = std::strtod(t->text.c_str(), nullptr);
      // A JSON number such as 1e999 reads as infinity and is refused.
      if (!std::isfinite(d)) return New("must be a number");
      return jsruntime::Value::Number(d);
    }
    // An integer may not contain '.', 'e' or 'E', so 2.0 and 1e3 are refused even though they are
    // whole.
    if (!isNumber || t->text.find_first_of(".eE") != std::string::npos) {
      return New("must be an integer");
    }
    errno = 0;
    const long long i = std::strtoll(t->text.c_str(), nullptr, 10);
    // Digits beyond the range of long long set ERANGE and are refused.
    if (errno == ERANGE) return New("must be an integer");
    return jsruntime::Value::Number(static_cast<double>(i));
  }
  if (p.Type == "boolean") {
    // Compared against the trimmed text, so only an exact true or false passes.
    if (v == "true") return jsruntime::Value::Bool(true);
    if (v == "false") return jsruntime::Value::Bool(false);
    return New("must be a boolean");
  }
  if (p.Type == "array" && p.Items) {
    json::Reader r(v);
    Result<json::Token> t = r.Next();
    if (!t || t->kind != json::TokenKind::BeginArray) return New("must be an array");
    jsruntime::List items;
    // Each element is checked against the items property; an empty array gives an empty list.
    while (r.More()) {
      Result<std::string_view> e = r.RawValue();
      if (!e) return New("must be an array");
      Result<jsruntime::Value> item = checkValue(*p.Items, *e);
      if (!item) return Errorf("array element: %w", item.error());
      items.push_back(std::move(*item));
    }
    Result<json::Token> end = r.Next();
    // After the last element, the next token must close the array with nothing after it.
    if (!end || end->kind != json::TokenKind::EndArray || !r.AtEnd()) {
      return New("must be an array");
    }
    return jsruntime::Value::Array(std::move(items));
  }
  // Also reached by an array whose property has no items.
  return Errorf("has the unsupported type %q", p.Type);
}

}  // namespace

// Works in two passes. The first checks only structure: one object, unique names, nothing
// trailing. The second checks each member against its property in document order, and required
// names come last. With the one-parameter test schema, {"q":"Berlin"} gives a record holding q as
// the string "Berlin", while {"x":1} fails as unknown.
Result<jsruntime::Record> Validate(const Schema& s, std::string_view raw) {
  // One error for every structural failure, whatever the reader reported.
  const Error notObject = New("arguments must be a JSON object");
  // The whole text first: one object, no repeated key, nothing after it.
  json::Reader r(raw);
  Result<json::Token> first = r.Next();
  if (!first || first->kind != json::TokenKind::BeginObject) return notObject;
  std::vector<std::pair<std::string, std::string_view>> members;
  std::set<std::string> seen;
  for (;;) {
    Result<json::Token> name = r.Next();
    if (!name) return notObject;
    if (name->kind == json::TokenKind::EndObject) break;
    Result<std::string_view> value = r.RawValue();
    if (!value) return notObject;
    // A repeated name is refused before any value is type-checked.
    if (!seen.insert(name->text).second) return Errorf("duplicate argument %q", name->text);
    members.emplace_back(name->text, *value);
  }
  if (!r.AtEnd()) return New("trailing argument data");

  jsruntime::Record out;
  for (const auto& [name, value] : members) {
    auto it = s.Properties.find(name);
    if (it == s.Properties.end()) return Errorf("unknown argument %q", name);
    Result<jsruntime::Value> v = checkValue(it->second, value);
    if (!v) return Errorf("argument %q: %w", name, v.error());
    out.emplace(name, std::move(*v));
  }
  for (const std::string& req : s.Required) {
    // Presence is checked after all values pass, so a bad value is reported before a missing
    // required one.
    if (!out.contains(req)) return Errorf("argument %q is required", req);
  }
  return out;
}

}  // namespace qv::extension
