// What the wire protocols share when they write a request.

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/llm/protocols.h"

namespace qv::llm {

// The stream is closed after Collect whatever Collect returns; a failure to open the stream
// returns before there is anything to close.
Result<Response> collectStream(ProviderClient& p, const Context& ctx, const Request& req) {
  Result<std::unique_ptr<Stream>> s = p.Stream(ctx, req);
  if (!s) return s.error();
  Result<Response> r = Collect(**s);
  (*s)->Close();
  return r;
}

void ExtraMembers::WriteInto(JSONOut& w) const {
  // Members are written in their parsed order, each value as its raw JSON text.
  for (const Node::Member& m : options.members) w.Key(m.name).Raw(m.value.raw);
}

Result<ExtraMembers> parseProviderOptions(std::string_view options) {
  ExtraMembers x;
  // Empty or blank options become an empty object node, so callers can treat the result as an
  // object either way.
  if (TrimSpace(options).empty()) {
    x.options.kind = Node::Kind::Object;
    return x;
  }
  Result<Node> n = ParseNode(options);
  // Valid JSON that is not an object, such as [1] or 3, is refused with the same message as text
  // that does not parse.
  if (!n || !n->IsObject()) return New("llm: the provider options must be one JSON object");
  x.options = std::move(*n);
  return x;
}

Result<std::string> toolSchema(const ToolDef& t) {
  // A blank schema stands for a tool without parameters.
  if (TrimSpace(t.Parameters).empty()) return std::string(R"({"type":"object","properties":{}})");
  Result<Node> n = ParseNode(t.Parameters);
  if (!n || !n->IsObject()) {
    return New(Cat("llm: the parameters of tool ", Quote(t.Name), " are not a JSON object"));
  }
  return std::string(n->raw);
}

Result<BodyParts> bodyParts(const Request& r) {
  Result<ExtraMembers> x = parseProviderOptions(r.ProviderOptions);
  if (!x) return x.error();
  // schemas lines up with r.Tools by index; the first tool with a bad schema fails the whole
  // request.
  BodyParts parts{std::move(*x), {}};
  for (const ToolDef& t : r.Tools) {
    Result<std::string> s = toolSchema(t);
    if (!s) return s.error();
    parts.schemas.push_back(std::move(*s));
  }
  return parts;
}

std::string_view argumentsObject(std::string_view args) {
  std::string_view t = TrimSpace(args);
  // The result points into args or at a literal, so it must not outlive args. Example: " [1] " and
  // "{" both give "{}"; ' {"a":1} ' gives the trimmed object.
  if (t.empty() || t.front() != '{' || !ValidJSON(t)) return "{}";
  return t;
}

std::string allText(const std::vector<Block>& blocks) {
  std::string out;
  for (const Block& b : blocks) {
    if (b.Type == BlockType::Text) {
      // Texts are joined with no separator; tool-result blocks are walked recursively and every
      // other block type is skipped.
      out += b.Text;
    } else if (b.Type == BlockType::ToolResult) {
      out += allText(b.Content);
    }
  }
  return out;
}

std::string toolNameFor(const std::vector<Message>& messages, std::string_view id) {
  // Searching from the newest message means the latest tool-use with a reused id wins.
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    for (const Block& b : m->Blocks) {
      if (b.Type == BlockType::ToolUse && b.ID == id) return b.Name;
    }
  }
  return "";
}

std::string percentEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // Unreserved characters pass through; every other byte, UTF-8 bytes included, becomes %XX in
    // upper-case hex, so a space gives %20 and '/' gives %2F.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

Warning droppedWarning(const std::string& provider, std::string message) {
  return Warning{"unsupported_setting", provider, std::move(message)};
}

}  // namespace qv::llm
