// JSON handling of the redaction engine: a small value tree that keeps number literals as
// written, the member-wise redaction of that tree, and the token walk that finds secrets used
// as keys or hidden behind duplicated keys.

#include <algorithm>
#include <set>
#include <vector>

#include "internal/base/json.h"
#include "internal/security/redaction.h"

namespace qv::security {
namespace {

// Deeper nesting than this is not rewritten member by member; such a value is replaced whole.
constexpr int maxRedactDepth = 512;

// Declared ahead because JNode holds a vector of JMember while JMember holds a JNode by value; a
// vector of an incomplete type is allowed here.
struct JMember;

// One decoded JSON value; only the fields that match `kind` are used, and the others stay empty.
struct JNode {
  enum class Kind { String, Number, Object, Array, True, False, Null };
  Kind kind = Kind::Null;
  std::string text;              // String: the decoded value; Number: the literal
  std::vector<JMember> members;  // Object: one per distinct key, ascending by key
  std::vector<JNode> elems;      // Array
};

struct JMember {
  std::string key;
  JNode value;
};

// TooDeep is kept apart from Failed so that redactJSONText can still replace a well-formed but
// deeply nested value whole instead of passing it through.
enum class DecodeStatus { Ok, Failed, TooDeep };

// Reads one value whose first token is `t`. Duplicate keys keep the last value, as a map does.
DecodeStatus decodeValue(json::Reader& r, const json::Token& t, JNode* out, int depth) {
  switch (t.kind) {
    case json::TokenKind::String:
      out->kind = JNode::Kind::String;
      out->text = t.text;
      return DecodeStatus::Ok;
    case json::TokenKind::Number:
      out->kind = JNode::Kind::Number;
      out->text = t.text;
      return DecodeStatus::Ok;
    case json::TokenKind::Bool:
      out->kind = t.boolean ? JNode::Kind::True : JNode::Kind::False;
      return DecodeStatus::Ok;
    case json::TokenKind::Null:
      out->kind = JNode::Kind::Null;
      return DecodeStatus::Ok;
    case json::TokenKind::BeginArray:
    case json::TokenKind::BeginObject:
      break;
    default:
      return DecodeStatus::Failed;
  }
  // The root is decoded at depth 0, so a container is rejected once 512 containers already enclose
  // it.
  if (depth >= maxRedactDepth) return DecodeStatus::TooDeep;
  bool object = t.kind == json::TokenKind::BeginObject;
  out->kind = object ? JNode::Kind::Object : JNode::Kind::Array;
  for (;;) {
    Result<json::Token> next = r.Next();
    if (!next) return DecodeStatus::Failed;
    if (next->kind == json::TokenKind::EndObject || next->kind == json::TokenKind::EndArray) break;
    if (object) {
      if (next->kind != json::TokenKind::String) return DecodeStatus::Failed;
      JMember m;
      m.key = std::move(next->text);
      Result<json::Token> v = r.Next();
      if (!v) return DecodeStatus::Failed;
      DecodeStatus s = decodeValue(r, *v, &m.value, depth + 1);
      if (s != DecodeStatus::Ok) return s;
      out->members.push_back(std::move(m));
    } else {
      JNode e;
      DecodeStatus s = decodeValue(r, *next, &e, depth + 1);
      if (s != DecodeStatus::Ok) return s;
      out->elems.push_back(std::move(e));
    }
  }
  if (object) {
    auto& ms = out->members;
    // A stable sort keeps equal keys in input order, so the last of each run is the last written:
    // {"b":1,"a":2,"b":3} sorts to a:2, b:1, b:3 and keeps a:2, b:3.
    std::stable_sort(ms.begin(), ms.end(),
                     [](const JMember& a, const JMember& b) { return a.key < b.key; });
    std::vector<JMember> unique;
    unique.reserve(ms.size());
    for (size_t i = 0; i < ms.size(); ++i) {
      if (i + 1 < ms.size() && ms[i + 1].key == ms[i].key) continue;  // a later value wins
      unique.push_back(std::move(ms[i]));
    }
    ms = std::move(unique);
  }
  return DecodeStatus::Ok;
}

// Writes compact JSON with no white space; numbers go out as their original literal, and strings
// are quoted again from their decoded text.
void encode(const JNode& n, std::string* out) {
  switch (n.kind) {
    case JNode::Kind::String:
      json::AppendQuoted(out, n.text);
      return;
    case JNode::Kind::Number:
      out->append(n.text);
      return;
    case JNode::Kind::True:
      out->append("true");
      return;
    case JNode::Kind::False:
      out->append("false");
      return;
    case JNode::Kind::Null:
      out->append("null");
      return;
    case JNode::Kind::Array:
      out->push_back('[');
      for (size_t i = 0; i < n.elems.size(); ++i) {
        if (i) out->push_back(',');
        encode(n.elems[i], out);
      }
      out->push_back(']');
      return;
    case JNode::Kind::Object:
      out->push_back('{');
      for (size_t i = 0; i < n.members.size(); ++i) {
        if (i) out->push_back(',');
        json::AppendQuoted(out, n.members[i].key);
        out->push_back(':');
        encode(n.members[i].value, out);
      }
      out->push_back('}');
      return;
  }
}

// Redacts the value in place; true when anything changed.
bool redactValue(JNode* n, const SecretList& secrets) {
  switch (n->kind) {
    case JNode::Kind::String: {
      // String values get the full text redaction, which itself looks for JSON embedded in the
      // string.
      Redacted r = redactText(n->text, secrets);
      if (!r.changed) return false;
      n->text = std::move(r.text);
      return true;
    }
    case JNode::Kind::Number: {
      // Numbers are checked only against registered secrets; a number that changed becomes a
      // string, since the marker is not a number literal.
      Redacted r = replaceKnownSecrets(n->text, secrets);
      if (!r.changed) return false;
      n->kind = JNode::Kind::String;
      n->text = std::move(r.text);
      return true;
    }
    case JNode::Kind::Object: {
      bool changed = false;
      for (JMember& m : n->members) {
        // A credential-named key loses its value whatever its kind, objects and arrays included; a
        // value that is already the marker counts as unchanged, so redacting the output again
        // reports nothing new.
        if (credentialKey(m.key)) {
          if (m.value.kind == JNode::Kind::String && m.value.text == redactionMarker) continue;
          m.value = JNode{JNode::Kind::String, std::string(redactionMarker), {}, {}};
          changed = true;
          continue;
        }
        changed |= redactValue(&m.value, secrets);
      }
      return changed;
    }
    case JNode::Kind::Array: {
      bool changed = false;
      for (JNode& e : n->elems) changed |= redactValue(&e, secrets);
      return changed;
    }
    default:
      return false;
  }
}

// The whole value becomes the marker when a key holds a secret, which rewriting values cannot
// remove, or when the text both repeats some key and holds a secret in some value; the two need
// not be in the same object.
bool unsafeScan(std::string_view text, const SecretList& secrets) {
  TokenScan s = scanJSONTokens(text, secrets);
  return s.keyHit || (s.dupKeys && s.valueHit);
}

}  // namespace

bool validJSON(std::string_view text) {
  json::Reader r(text);
  Result<std::string_view> v = r.RawValue();
  return v.has_value() && r.AtEnd();
}

TokenScan scanJSONTokens(std::string_view text, const SecretList& secrets) {
  // One frame per open container; expectKey tells whether the next string in an object is a member
  // name.
  struct Frame {
    bool object;
    bool expectKey;
    std::set<std::string> keys;
  };
  TokenScan found;
  std::vector<Frame> stack;
  json::Reader r(text);
  for (;;) {
    Result<json::Token> t = r.Next();
    if (!t) {
      // Running out of input ends the walk with what was found so far; any other reader error
      // means malformed text and clears all three flags.
      if (Is(t.error(), json::ErrEOF)) return found;
      return {};
    }
    switch (t->kind) {
      case json::TokenKind::BeginObject:
        stack.push_back({true, true, {}});
        break;
      case json::TokenKind::BeginArray:
        stack.push_back({false, false, {}});
        break;
      case json::TokenKind::EndObject:
      case json::TokenKind::EndArray:
        if (stack.empty()) return {};
        stack.pop_back();
        // A closed container was a member value, so the enclosing object expects a key next.
        if (!stack.empty() && stack.back().object) stack.back().expectKey = true;
        break;
      case json::TokenKind::String:
        if (!stack.empty() && stack.back().object && stack.back().expectKey) {
          if (containsSecret(t->text, secrets)) found.keyHit = true;
          // Names are compared per object, so the same key in two different objects is not a
          // duplicate.
          if (!stack.back().keys.insert(t->text).second) found.dupKeys = true;
          stack.back().expectKey = false;
          break;
        }
        [[fallthrough]];
      case json::TokenKind::Number:
        if (containsSecret(t->text, secrets)) found.valueHit = true;
        [[fallthrough]];
      default:
        if (!stack.empty() && stack.back().object) stack.back().expectKey = true;
        break;
    }
    // Only the first complete top-level value is walked; a top-level scalar ends the walk after
    // its one token.
    if (stack.empty()) return found;  // the outermost value is complete
  }
}

Redacted redactJSONText(std::string_view text, const SecretList& secrets) {
  Redacted unchanged{std::string(text), false};
  Redacted whole{std::string(redactionMarkerJSON), true};
  json::Reader r(text);
  Result<json::Token> first = r.Next();
  if (!first) return unchanged;
  JNode root;
  DecodeStatus s = decodeValue(r, *first, &root, 0);
  if (s == DecodeStatus::Failed) return unchanged;
  // The scan reads the original text, where values that decoding dropped as duplicates are still
  // present.
  if (unsafeScan(text, secrets)) return whole;
  // Nesting too deep to rewrite member by member cannot be redacted safely.
  if (s == DecodeStatus::TooDeep) {
    // Decoding stopped at the depth limit, so a fresh reader confirms that the whole first value
    // is well-formed before it is replaced.
    json::Reader check(text);
    return check.RawValue().has_value() ? whole : unchanged;
  }
  if (!redactValue(&root, secrets)) return unchanged;
  std::string out;
  out.reserve(text.size());
  encode(root, &out);
  // The rewritten text is scanned again; if it still shows a secret key, or repeated keys together
  // with a secret value, the marker replaces it.
  if (unsafeScan(out, secrets)) return whole;
  return {std::move(out), true};
}

}  // namespace qv::security
