// The JSON form of agent messages.

#include "internal/thread/message_codec.h"

#include <array>

#include "internal/base/gofmt.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/llm/wire.h"

namespace qv::thread {
namespace {

using agentcore::AgentMessage;

// The zero time as other writers of this form spell it; it stands for "no time".
constexpr std::string_view zeroTimeText = "0001-01-01T00:00:00Z";

// The "type" member of a block object, when the raw value is an object that has one.
std::string blockType(std::string_view raw) {
  // Reads tokens and skips each other member's value whole, stopping at the first "type". Anything
  // else (not an object, a type that is not a string, broken JSON) gives an empty string.
  json::Reader r(raw);
  Result<json::Token> open = r.Next();
  if (!open || open->kind != json::TokenKind::BeginObject) return {};
  while (r.More()) {
    Result<json::Token> name = r.Next();
    if (!name) return {};
    if (name->text == "type") {
      Result<json::Token> value = r.Next();
      if (!value || value->kind != json::TokenKind::String) return {};
      return value->text;
    }
    if (!r.RawValue()) return {};
  }
  return {};
}

// A null gives no blocks. Each element's type is checked against the known block types before it
// is fully decoded, so an unknown type fails with the block's place (counted from 0) and its
// quoted type.
Result<std::vector<llm::Block>> decodeBlocks(std::string_view raw) {
  std::vector<llm::Block> out;
  json::Reader r(raw);
  Result<json::Token> open = r.Next();
  if (!open) return open.error();
  if (open->kind == json::TokenKind::Null) return out;
  if (open->kind != json::TokenKind::BeginArray) {
    return New("json: cannot unmarshal blocks that are not an array");
  }
  for (int place = 0; r.More(); ++place) {
    Result<std::string_view> block = r.RawValue();
    if (!block) return block.error();
    if (std::string type = blockType(*block); !llm::ParseBlockType(type)) {
      return New(Cat("block ", place, ": unknown block type ", Quote(type)));
    }
    Result<llm::Block> b = llm::DecodeBlock(*block);
    if (!b) return Errorf("block %d: %w", place, b.error());
    out.push_back(std::move(*b));
  }
  return out;
}

// Both an empty string and the zero-time text give the zero Time; any other text must parse as RFC
// 3339.
Result<Time> decodeTime(std::string_view raw) {
  std::string text;
  if (Error err = json::DecodeString(raw, "time", &text)) return err;
  if (text.empty() || text == zeroTimeText) return Time{};
  return ParseRFC3339(text);
}

// ReadLenientObject passes the index into this array, and the switch in DecodeMessage keys on it:
// 0 is "role" and the default case is "time", 7. A new field must go in both places in the same
// position.
constexpr std::array<std::string_view, 8> fields = {"role",  "blocks",   "kind",  "stop",
                                                    "usage", "provider", "model", "time"};

}  // namespace

// One form for the record and the run journal: the journal's encoder writes both.
Result<std::string> EncodeMessage(const AgentMessage& m) {
  return agentcore::EncodeAgentMessage(m);
}

Result<AgentMessage> DecodeMessage(std::string_view text) {
  AgentMessage m;
  bool haveRole = false;
  // Calls the callback with the raw value of each member named in `fields` and returns the count
  // of bytes it read.
  Result<size_t> read = json::ReadLenientObject(
      text, fields, false, [&](size_t field, std::string_view raw) -> Error {
        switch (field) {
          case 0: {
            std::string role;
            if (Error err = json::DecodeString(raw, "role", &role)) return err;
            std::optional<llm::Role> r = llm::ParseRole(role);
            if (!r) return New(Cat("unknown message role ", Quote(role)));
            m.Role = *r;
            haveRole = true;
            return nullptr;
          }
          case 1: {
            Result<std::vector<llm::Block>> blocks = decodeBlocks(raw);
            if (!blocks) return blocks.error();
            m.Blocks = std::move(*blocks);
            return nullptr;
          }
          case 2:
            return json::DecodeString(raw, "kind", &m.Kind);
          case 3:
            return json::DecodeString(raw, "stop", &m.Stop);
          case 4: {
            // A null usage leaves the message's default usage.
            if (raw == "null") return nullptr;
            Result<llm::Usage> u = llm::DecodeUsage(raw);
            if (!u) return u.error();
            m.Usage = *u;
            return nullptr;
          }
          case 5:
            return json::DecodeString(raw, "provider", &m.Provider);
          case 6:
            return json::DecodeString(raw, "model", &m.Model);
          default: {
            Result<Time> t = decodeTime(raw);
            if (!t) return t.error();
            m.Time = *t;
            return nullptr;
          }
        }
      });
  if (!read) return read.error();
  // Anything but white space after the object fails, so "{…} {}" is refused.
  if (!TrimSpace(text.substr(*read)).empty()) {
    return New("invalid character after top-level value");
  }
  // Role is the only member a message must have.
  if (!haveRole) return New("message has no role");
  return m;
}

Result<std::string> EncodeMessages(const std::vector<AgentMessage>& messages) {
  // An empty list is written as null, which DecodeMessages reads back as an empty list, so
  // encoding and decoding an empty list gives back the same text.
  if (messages.empty()) return std::string("null");
  std::string out = "[";
  for (const AgentMessage& m : messages) {
    Result<std::string> one = EncodeMessage(m);
    if (!one) return one.error();
    // After the "[" the size is 1, so every message but the first is preceded by a comma.
    if (out.size() > 1) out.push_back(',');
    out += *one;
  }
  out.push_back(']');
  return out;
}

Result<std::vector<AgentMessage>> DecodeMessages(std::string_view text) {
  std::vector<AgentMessage> out;
  json::Reader r(text);
  Result<json::Token> open = r.Next();
  if (!open) return open.error();
  if (open->kind == json::TokenKind::Null) return out;
  if (open->kind != json::TokenKind::BeginArray) {
    return New("json: cannot unmarshal messages that are not an array");
  }
  while (r.More()) {
    Result<std::string_view> raw = r.RawValue();
    if (!raw) return raw.error();
    Result<AgentMessage> m = DecodeMessage(*raw);
    // Decoding stops at the first bad message, and the error gives its index counted from 0.
    if (!m) return Errorf("message %d: %w", out.size(), m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace qv::thread
