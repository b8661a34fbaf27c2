/*
 * Writes compact JSON through JSONOut and reads JSON into Node trees that keep each value's
 * original bytes. JSONOut keeps a stack of "nothing written yet" flags, one per open container, so
 * each call decides for itself whether a comma goes first. A recursive Builder over json::Reader
 * fills the Nodes. Node's accessors fall back to a default when a member is missing or has the
 * wrong kind.
 */
#include "internal/llm/json_text.h"

#include <charconv>
#include <cmath>

#include "internal/base/json.h"

namespace qv::llm {

// Runs before every key and value. Right after a Key the colon already separates, so no comma is
// written. Otherwise every element but the first in the open container gets a comma: BeginArray,
// Int(1), Int(2) gives "[1,2". At top level, with an empty stack, nothing is written.
void JSONOut::value() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_->push_back(',');
    first_.back() = false;
  }
}

JSONOut& JSONOut::BeginObject() {
  value();
  out_->push_back('{');
  first_.push_back(true);
  return *this;
}

JSONOut& JSONOut::EndObject() {
  out_->push_back('}');
  first_.pop_back();
  return *this;
}

JSONOut& JSONOut::BeginArray() {
  value();
  out_->push_back('[');
  first_.push_back(true);
  return *this;
}

JSONOut& JSONOut::EndArray() {
  out_->push_back(']');
  first_.pop_back();
  return *this;
}

JSONOut& JSONOut::Key(std::string_view k) {
  value();
  json::AppendQuoted(out_, k);
  out_->push_back(':');
  // Makes the next value() skip the comma, since this member's value follows the colon.
  afterKey_ = true;
  return *this;
}

JSONOut& JSONOut::String(std::string_view s) {
  value();
  json::AppendQuoted(out_, s);
  return *this;
}

JSONOut& JSONOut::Int(int64_t v) {
  value();
  // 24 bytes hold any int64 in decimal; the longest, INT64_MIN, is 20 characters.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
  return *this;
}

JSONOut& JSONOut::Double(double v) {
  value();
  // JSON has no NaN or infinity, so those are written as 0.
  out_->append(std::isfinite(v) ? json::FormatFloat(v) : std::string("0"));
  return *this;
}

JSONOut& JSONOut::Bool(bool v) {
  value();
  out_->append(v ? "true" : "false");
  return *this;
}

JSONOut& JSONOut::Null() {
  value();
  out_->append("null");
  return *this;
}

JSONOut& JSONOut::Raw(std::string_view json) {
  value();
  out_->append(json);
  return *this;
}

// Linear search; with duplicate names the first in text order wins.
const Node* Node::Get(std::string_view name) const {
  for (const Member& m : members) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

std::string_view Node::Str(std::string_view name) const {
  const Node* n = Get(name);
  return n != nullptr && n->kind == Kind::String ? std::string_view(n->str) : std::string_view();
}

// Tries an exact integer parse of the whole raw text first. If that fails or stops early at a
// fraction or exponent, it parses a double and accepts only finite whole values within ±9e18,
// which stays inside int64. For example "3.0" gives 3, "1e3" gives 1000 and "2.5" gives def.
int64_t Node::AsInt(int64_t def) const {
  if (kind != Kind::Number) return def;
  int64_t v = 0;
  auto r = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (r.ec == std::errc() && r.ptr == raw.data() + raw.size()) return v;
  double d = 0;
  auto rd = std::from_chars(raw.data(), raw.data() + raw.size(), d);
  if (rd.ec != std::errc() || !std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9.0e18) {
    return def;
  }
  return static_cast<int64_t>(d);
}

int64_t Node::Int(std::string_view name, int64_t def) const {
  const Node* n = Get(name);
  return n == nullptr ? def : n->AsInt(def);
}

bool Node::True(std::string_view name) const {
  const Node* n = Get(name);
  return n != nullptr && n->kind == Kind::Bool && n->boolean;
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

class Builder {
 public:
  explicit Builder(std::string_view text) : text_(text), r_(text) {}

  Error Value(Node* out, int depth) {
    if (depth > maxNodeDepth) return New("llm: JSON nests too deeply");
    // The reader's offset may stand before the spaces, comma or colon ahead of the value, so these
    // are skipped to make raw start at the value's first byte.
    size_t start = static_cast<size_t>(r_.Offset());
    while (start < text_.size() &&
           (isSpace(text_[start]) || text_[start] == ',' || text_[start] == ':')) {
      ++start;
    }
    Result<json::Token> t = r_.Next();
    if (!t) return t.error();
    switch (t->kind) {
      case json::TokenKind::Null:
        out->kind = Node::Kind::Null;
        break;
      case json::TokenKind::Bool:
        out->kind = Node::Kind::Bool;
        out->boolean = t->boolean;
        break;
      case json::TokenKind::Number:
        out->kind = Node::Kind::Number;
        break;
      case json::TokenKind::String:
        out->kind = Node::Kind::String;
        out->str = std::move(t->text);
        break;
      case json::TokenKind::BeginArray:
        out->kind = Node::Kind::Array;
        // Elements are parsed recursively at depth+1 until the reader reports no more; the Next
        // after the loop consumes the closing bracket.
        while (r_.More()) {
          out->items.emplace_back();
          if (Error err = Value(&out->items.back(), depth + 1)) return err;
        }
        if (Result<json::Token> end = r_.Next(); !end) return end.error();
        break;
      case json::TokenKind::BeginObject:
        out->kind = Node::Kind::Object;
        while (r_.More()) {
          Result<json::Token> key = r_.Next();
          if (!key) return key.error();
          out->members.push_back(Node::Member{std::move(key->text), Node{}});
          if (Error err = Value(&out->members.back().value, depth + 1)) return err;
        }
        if (Result<json::Token> end = r_.Next(); !end) return end.error();
        break;
      default:
        return New("llm: invalid JSON");
    }
    // For containers, raw spans the whole value as written, nested members included.
    out->raw = text_.substr(start, static_cast<size_t>(r_.Offset()) - start);
    return nullptr;
  }

  bool AtEnd() const { return r_.AtEnd(); }

 private:
  std::string_view text_;
  json::Reader r_;
};

}  // namespace

Result<Node> ParseNode(std::string_view text) {
  Builder b(text);
  Node n;
  if (Error err = b.Value(&n, 0)) return err;
  // Only one value is allowed; anything after it fails.
  if (!b.AtEnd()) return New("llm: invalid JSON: data after the value");
  return n;
}

bool ValidJSON(std::string_view text) {
  json::Reader r(text);
  if (!r.RawValue()) return false;
  return r.AtEnd();
}

}  // namespace qv::llm
