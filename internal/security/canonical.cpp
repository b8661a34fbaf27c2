/*
 * Turns a tool call into a canonical argument form. The tool's schema is found by name, the JSON
 * arguments are strictly decoded into a ToolArgs, the tool's own limits are checked, and the
 * values are re-encoded in the schema's field order. Decoding refuses unknown, duplicate and null
 * members, invalid Unicode and trailing data, and words type mismatches like a JSON unmarshal
 * error. Each schema field binds a JSON name to a ToolArgs member through a member pointer, so
 * decoding and encoding share one table. Encoding leaves out optional fields that hold zero, empty
 * or false.
 */
#include "internal/security/canonical.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "internal/base/gofmt.h"
#include "internal/base/json.h"
#include "internal/base/utf8.h"
#include "internal/security/canonical_text.h"
#include "internal/security/redaction.h"

namespace qv::security {
namespace {

// Selects which member pointer of ArgField is used and how a raw value is parsed; TextList and
// Object write the fixed members Argv and Arguments instead of a pointer.
enum class ArgKind { Text, Int, Int64, Bool, TextList, Object };

struct ArgField {
  std::string_view name;
  ArgKind kind;
  bool optional;  // left out of the canonical form when empty, zero or false
  // At most one of text, number and flag is set, matching the kind; the TextList and Object fields
  // set none of them.
  std::string ToolArgs::*text = nullptr;
  int64_t ToolArgs::*number = nullptr;
  bool ToolArgs::*flag = nullptr;     // Bool: the value
  // decodeField sets present as soon as the member appears, before its value is type-checked.
  bool ToolArgs::*present = nullptr;  // set when the member was given
};

ArgField text(std::string_view name, std::string ToolArgs::*m, bool optional = false,
              bool ToolArgs::*present = nullptr) {
  return {name, ArgKind::Text, optional, m, nullptr, nullptr, present};
}
// Integer and boolean fields are always optional, so a zero or false value is left out of the
// encoding.
ArgField integer(std::string_view name, int64_t ToolArgs::*m, ArgKind kind = ArgKind::Int) {
  return {name, kind, true, nullptr, m, nullptr, nullptr};
}
ArgField boolean(std::string_view name, bool ToolArgs::*m) {
  return {name, ArgKind::Bool, true, nullptr, nullptr, m, nullptr};
}

struct ArgSchema {
  std::string_view tool;
  std::vector<ArgField> fields;  // in canonical order
};

const std::vector<ArgSchema>& schemas() {
  // The table is built once on first use and never deleted, so pointers into it stay valid for the
  // program's life.
  static const std::vector<ArgSchema>* s = new std::vector<ArgSchema>{
      {"web_fetch", {text("url", &ToolArgs::URL)}},
      {"web_search",
       {text("query", &ToolArgs::Query), text("objective", &ToolArgs::Objective, true),
        integer("num_results", &ToolArgs::NumResults)}},
      {"files_list", {text("path", &ToolArgs::Path)}},
      {"files_read",
       {text("path", &ToolArgs::Path), integer("offset", &ToolArgs::Offset, ArgKind::Int64)}},
      {"files_write",
       {text("path", &ToolArgs::Path),
        text("content", &ToolArgs::Content, false, &ToolArgs::HasContent),
        boolean("overwrite", &ToolArgs::Overwrite)}},
      {"files_delete", {text("path", &ToolArgs::Path)}},
      {"command_run",
       {text("executable", &ToolArgs::Executable), {"argv", ArgKind::TextList, true}}},
      {"data_disclose",
       {text("digest", &ToolArgs::Digest), text("source", &ToolArgs::Source),
        text("preview", &ToolArgs::Preview)}},
      {"extension_call",
       {text("id", &ToolArgs::ID),
        {"arguments", ArgKind::Object, false, nullptr, nullptr, nullptr, &ToolArgs::HasArguments}}},
      {"extension_search",
       {text("query", &ToolArgs::Query, true), integer("limit", &ToolArgs::Limit)}},
      {"extension_describe", {text("id", &ToolArgs::ID)}},
  };
  return *s;
}

// A linear search by exact tool name; it returns nullptr when no schema matches.
const ArgSchema* findSchema(std::string_view tool) {
  for (const ArgSchema& s : schemas()) {
    if (s.tool == tool) return &s;
  }
  return nullptr;
}

const ArgField* findField(const ArgSchema& s, std::string_view name) {
  for (const ArgField& f : s.fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Picks a JSON type name from the first character of the raw value; anything else is reported as a
// number with its text, so a raw 12.5 gives "number 12.5".
std::string kindOf(std::string_view raw) {
  switch (raw.empty() ? '\0' : raw.front()) {
    case '"':
      return "string";
    case '{':
      return "object";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number " + std::string(raw);
  }
}

// For example, a raw "5" given for num_results gives: json: cannot unmarshal string into field
// "num_results" of type int.
Error typeError(std::string_view raw, std::string_view name, std::string_view type) {
  return New("json: cannot unmarshal " + kindOf(raw) + " into field \"" + std::string(name) +
             "\" of type " + std::string(type));
}

// Removes the white space between tokens of valid JSON text.
std::string compact(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool inString = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (inString) {
      out.push_back(c);
      // The input is assumed to be valid JSON, and only the four JSON white-space characters
      // outside strings are dropped. A backslash copies the next character as well, so an escaped
      // quote does not end the string.
      if (c == '\\' && i + 1 < raw.size()) {
        out.push_back(raw[++i]);
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inString = true;
    out.push_back(c);
  }
  return out;
}

// Typed decoding of one member's raw value into its field.
Error decodeField(const ArgField& f, std::string_view raw, ToolArgs* out) {
  // present is marked before any type check, so a member whose value then fails still counts as
  // given; that failure aborts the whole decode anyway.
  if (f.present) out->*f.present = true;
  switch (f.kind) {
    case ArgKind::Text: {
      // A Text value must be a JSON string, which the reader unescapes into the member.
      if (raw.front() != '"') return typeError(raw, f.name, "string");
      json::Reader r(raw);
      Result<json::Token> t = r.Next();
      if (!t) return t.error();
      out->*f.text = std::move(t->text);
      return nullptr;
    }
    case ArgKind::Int:
    case ArgKind::Int64: {
      std::string_view type = f.kind == ArgKind::Int ? "int" : "int64";
      // Fractions and exponents are refused outright, so 1.0 or 1e2 fail even though their value
      // is whole. from_chars must then consume every character, which also refuses a leading plus
      // sign and any value beyond int64.
      if (raw.find_first_of(".eE") != std::string_view::npos) return typeError(raw, f.name, type);
      int64_t v = 0;
      auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
      if (ec != std::errc() || end != raw.data() + raw.size()) {
        return typeError(raw, f.name, type);
      }
      out->*f.number = v;
      return nullptr;
    }
    case ArgKind::Bool:
      // Only the exact texts true and false pass; any other value, such as 1, gets a bool type
      // error.
      if (raw != "true" && raw != "false") return typeError(raw, f.name, "bool");
      out->*f.flag = raw == "true";
      return nullptr;
    case ArgKind::TextList: {
      json::Reader r(raw);
      Result<json::Token> t = r.Next();
      if (!t || t->kind != json::TokenKind::BeginArray) {
        return New("value must be an array of strings");
      }
      // Argv is cleared before it is filled, so the list holds only this member's elements.
      out->Argv.clear();
      for (;;) {
        Result<json::Token> e = r.Next();
        if (!e) return e.error();
        if (e->kind == json::TokenKind::EndArray) return nullptr;
        // Each element must be a string token; a number or a nested array is refused.
        if (e->kind != json::TokenKind::String) return New("array element must be a string");
        out->Argv.push_back(std::move(e->text));
      }
    }
    case ArgKind::Object:
      if (raw.front() != '{') return New("value must be a JSON object");
      // The object is kept as raw JSON text with its white space removed, not parsed into fields.
      out->Arguments = compact(raw);
      return nullptr;
  }
  return nullptr;
}

// Strict decoding of the call's arguments into `out`.
Error decodeArgs(const core::Operation& op, const ArgSchema& schema, ToolArgs* out) {
  const std::string& tool = op.Name;
  auto fail = [&](std::string_view what) { return New(tool + ": " + std::string(what)); };
  // fail makes a fresh error prefixed with the tool name; wrap gives an underlying error the same
  // prefix while keeping it as the cause.
  auto wrap = [&](const Error& cause) { return WrapText(tool + ": " + cause.Text(), cause); };

  std::string_view data = trimSpace(op.Args);
  // Validation runs before the empty and null checks, so any non-empty text that is malformed or
  // badly encoded reports invalid JSON first.
  if (!data.empty() && ValidateJSONUnicode(data)) {
    return fail("arguments contain invalid JSON or Unicode");
  }
  if (data.empty()) return fail("arguments are required");
  // null is valid JSON and passes validation, so it is caught here with the object message.
  if (data == "null") return fail("arguments must be a JSON object");

  json::Reader r(data);
  Result<json::Token> open = r.Next();
  if (!open || open->kind != json::TokenKind::BeginObject) {
    return fail("arguments must be a JSON object");
  }
  // The first pass only gathers each member with its raw text. Nothing is written to out unless
  // the whole object is read without a structural error.
  struct Seen {
    const ArgField* field;
    std::string_view raw;
  };
  std::vector<Seen> members;
  std::set<std::string> names;
  while (r.More()) {
    Result<json::Token> name = r.Next();
    if (!name) return wrap(name.error());
    if (name->kind != json::TokenKind::String) return fail("argument names must be strings");
    const ArgField* f = findField(schema, name->text);
    if (f == nullptr) return fail("unknown argument " + Quote(name->text));
    // Names are compared exactly; a repeated member is refused instead of letting the last one
    // win.
    if (!names.insert(name->text).second) {
      return fail("duplicate argument " + Quote(name->text));
    }
    Result<std::string_view> raw = r.RawValue();
    if (!raw) return wrap(raw.error());
    // An explicit null is refused for every field, optional or not.
    if (*raw == "null") {
      return fail("argument " + Quote(name->text) +
                  " must not be null; omit optional fields instead");
    }
    members.push_back({f, *raw});
  }
  Result<json::Token> close = r.Next();
  if (!close) return wrap(close.error());
  // Anything after the closing brace is refused.
  if (!r.AtEnd()) return fail("trailing argument data");

  // Members decode in the order they appear in the text; the first failure stops the loop and is
  // returned with the tool prefix.
  for (const Seen& m : members) {
    if (Error err = decodeField(*m.field, m.raw, out)) return wrap(err);
  }
  return nullptr;
}

// The tool's own checks, in the order its schema lists them.
Error checkArgs(std::string_view tool, const ToolArgs& a) {
  auto fail = [&](const std::string& what) { return New(std::string(tool) + ": " + what); };
  // Lengths are counted with RuneCount, in characters rather than bytes.
  auto longer = [&](std::string_view s, size_t n) { return RuneCount(s) > n; };
  if (tool == "web_fetch") {
    if (isBlank(a.URL)) return fail("url is required");
    if (longer(a.URL, 2048)) return fail("url is longer than 2048 characters");
  } else if (tool == "web_search") {
    if (isBlank(a.Query)) return fail("query is required");
    if (longer(a.Query, 400)) return fail("query is longer than 400 characters");
    if (longer(a.Objective, 1000)) return fail("objective is longer than 1000 characters");
    // An absent num_results leaves 0, which passes this range check.
    if (a.NumResults < 0 || a.NumResults > 10) return fail("num_results must be between 1 and 10");
  } else if (tool == "files_list" || tool == "files_delete") {
    // Path checks use empty() rather than isBlank, so a path of only spaces passes here.
    if (a.Path.empty()) return fail("path is required");
  } else if (tool == "files_read") {
    if (a.Path.empty()) return fail("path is required");
    if (a.Offset < 0) return fail("offset must not be negative");
  } else if (tool == "files_write") {
    if (a.Path.empty()) return fail("path is required");
    // HasContent, set by decodeField when the member appears, lets an empty content string count
    // as given.
    if (!a.HasContent) return fail("content is required");
  } else if (tool == "command_run") {
    if (a.Executable.empty()) return fail("executable is required");
  } else if (tool == "data_disclose") {
    if (a.Digest.empty() || a.Source.empty() || a.Preview.empty()) {
      return fail("digest, source and preview are required");
    }
  } else if (tool == "extension_call") {
    // One message covers both a blank id and one longer than 32 characters.
    if (isBlank(a.ID) || longer(a.ID, 32)) {
      return fail("id is required and must be at most 32 characters");
    }
    if (!a.HasArguments) return fail("arguments are required");
  } else if (tool == "extension_search") {
    if (longer(a.Query, 200)) return fail("query is longer than 200 characters");
    if (a.Limit < 0 || a.Limit > 20) return fail("limit must be between 0 and 20");
  } else if (tool == "extension_describe") {
    if (isBlank(a.ID) || longer(a.ID, 32)) {
      return fail("id is required and must be at most 32 characters");
    }
  }
  return nullptr;
}

// Writes the members in schema order with no spaces, quoting each name and string with
// json::AppendQuoted, so the bytes depend only on the decoded values and not on the input's member
// order or spacing.
std::string encodeArgs(const ArgSchema& schema, const ToolArgs& a) {
  std::string out = "{";
  auto member = [&](std::string_view name) {
    // A comma is needed only when a member was already written, which out.size() > 1 tells since
    // out starts as "{".
    if (out.size() > 1) out.push_back(',');
    json::AppendQuoted(&out, name);
    out.push_back(':');
  };
  for (const ArgField& f : schema.fields) {
    switch (f.kind) {
      case ArgKind::Text:
        // Optional text is dropped when empty, while required text is written even when empty, so
        // files_write with content "" writes "content":"".
        if (f.optional && (a.*f.text).empty()) break;
        member(f.name);
        json::AppendQuoted(&out, a.*f.text);
        break;
      case ArgKind::Int:
      case ArgKind::Int64:
        // For example, web_search with num_results 0 writes no num_results member, so
        // {"query":"x","num_results":0} and {"query":"x"} encode the same.
        if (f.optional && a.*f.number == 0) break;
        member(f.name);
        out += std::to_string(a.*f.number);
        break;
      case ArgKind::Bool:
        if (f.optional && !(a.*f.flag)) break;
        member(f.name);
        out += a.*f.flag ? "true" : "false";
        break;
      case ArgKind::TextList:
        if (f.optional && a.Argv.empty()) break;
        member(f.name);
        out.push_back('[');
        for (size_t i = 0; i < a.Argv.size(); ++i) {
          if (i) out.push_back(',');
          json::AppendQuoted(&out, a.Argv[i]);
        }
        out.push_back(']');
        break;
      case ArgKind::Object:
        member(f.name);
        // Object fields are never skipped; an empty Arguments is written as null.
        out += a.Arguments.empty() ? "null" : a.Arguments;
        break;
    }
  }
  out.push_back('}');
  return out;
}

}  // namespace

Error ValidateJSONUnicode(std::string_view data) {
  Error invalid = New("JSON contains invalid Unicode or syntax");
  if (!ValidUTF8(data) || !validJSON(data)) return invalid;
  // hex4 reads exactly four hex digits starting at at; it returns false when the text is too short
  // or a digit is not hex.
  auto hex4 = [&](size_t at, uint32_t* v) {
    if (at + 4 > data.size()) return false;
    auto [end, ec] = std::from_chars(data.data() + at, data.data() + at + 4, *v, 16);
    return ec == std::errc() && end == data.data() + at + 4;
  };
  bool inString = false;
  for (size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (!inString) {
      if (c == '"') inString = true;
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    if (i + 1 < data.size() && data[i + 1] == 'u') {
      uint32_t v = 0;
      if (hex4(i + 2, &v)) {
        if (v >= 0xDC00 && v <= 0xDFFF) return invalid;
        if (v >= 0xD800 && v <= 0xDBFF) {
          uint32_t low = 0;
          bool pair = i + 7 < data.size() && data[i + 6] == '\\' && data[i + 7] == 'u' &&
                      hex4(i + 8, &low) && low >= 0xDC00 && low <= 0xDFFF;
          if (!pair) return invalid;
          i += 6;  // the low half is part of this character
        }
      }
    }
    ++i;  // the escaped character
  }
  return nullptr;
}

// Runs the stages in order and stops at the first error: schema lookup, strict decoding into
// c.Args, then the tool's checks. Only when all pass are the canonical Bytes encoded.
Result<CanonicalCall> canonicalize(const core::Operation& op) {
  if (op.Name.empty()) return New("operation name is required");
  const ArgSchema* schema = findSchema(op.Name);
  if (schema == nullptr) return New("unknown tool " + Quote(op.Name));
  CanonicalCall c;
  if (Error err = decodeArgs(op, *schema, &c.Args)) return err;
  if (Error err = checkArgs(op.Name, c.Args)) return err;
  c.Bytes = encodeArgs(*schema, c.Args);
  return c;
}

Result<std::string> canonicalArgs(const core::Operation& op) {
  Result<CanonicalCall> c = canonicalize(op);
  if (!c) return c.error();
  // Returns only the canonical bytes, moved out of the call.
  return std::move(c->Bytes);
}

}  // namespace qv::security
