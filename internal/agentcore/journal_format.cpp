// Records of the run journal, their line form, and the reader that judges a run file.

#include "internal/agentcore/journal_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>

#include "internal/base/gofmt.h"
#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/llm/json_text.h"
#include "internal/llm/wire.h"

namespace qv::agentcore {

using llm::JSONOut;
using llm::Node;

namespace {

// Names a node's kind for error texts; the return after the switch covers a value outside the
// listed kinds.
std::string_view kindName(Node::Kind k) {
  switch (k) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Bool:
      return "bool";
    case Node::Kind::Number:
      return "number";
    case Node::Kind::String:
      return "string";
    case Node::Kind::Array:
      return "array";
    case Node::Kind::Object:
      return "object";
  }
  return "value";
}

// Builds the decode error as "json: cannot unmarshal <kind> into field <quoted name> of type
// <want>". For example, a number where a role string is wanted gives "cannot unmarshal number into
// field \"role\" of type string".
Error wrongType(const Node& n, std::string_view name, std::string_view want) {
  return New(Cat("json: cannot unmarshal ", kindName(n.kind), " into field ", Quote(name),
                 " of type ", want));
}

// Typed reads of one member; absent and null leave *out as it is.
Error readString(const Node& obj, std::string_view name, std::string* out) {
  const Node* n = obj.Get(name);
  if (n == nullptr || n->IsNull()) return nullptr;
  if (!n->IsString()) return wrongType(*n, name, "string");
  *out = n->str;
  return nullptr;
}

// The member's raw text must be consumed whole by from_chars. So "12" reads as 12, but "1.5" or
// "1e3" stops early and fails. A value past the int64 range also fails, and the error text carries
// the raw number.
Error readInt(const Node& obj, std::string_view name, int64_t* out) {
  const Node* n = obj.Get(name);
  if (n == nullptr || n->IsNull()) return nullptr;
  if (n->kind != Node::Kind::Number) return wrongType(*n, name, "int64");
  int64_t v = 0;
  auto r = std::from_chars(n->raw.data(), n->raw.data() + n->raw.size(), v);
  if (r.ec != std::errc() || r.ptr != n->raw.data() + n->raw.size()) {
    return New(Cat("json: cannot unmarshal number ", n->raw, " into field ", Quote(name),
                   " of type int64"));
  }
  *out = v;
  return nullptr;
}

Error readBool(const Node& obj, std::string_view name, bool* out) {
  const Node* n = obj.Get(name);
  if (n == nullptr || n->IsNull()) return nullptr;
  if (n->kind != Node::Kind::Bool) return wrongType(*n, name, "bool");
  *out = n->boolean;
  return nullptr;
}

// readString leaves the text empty both for an absent member and for null. The second check keeps
// those two cases from reaching the parser. A present string goes to parseJournalTime, where
// zeroTimeText reads back as the zero time.
Error readTime(const Node& obj, std::string_view name, qv::Time* out) {
  std::string text;
  if (Error err = readString(obj, name, &text)) return err;
  if (obj.Get(name) == nullptr || obj.Get(name)->IsNull()) return nullptr;
  Result<qv::Time> t = parseJournalTime(text);
  if (!t) return t.error();
  *out = *t;
  return nullptr;
}

// The raw JSON of a member; empty when absent.
std::string_view rawMember(const Node& obj, std::string_view name) {
  const Node* n = obj.Get(name);
  return n == nullptr ? std::string_view() : n->raw;
}

// Returns null without touching *err when the member is absent or null, and also returns null
// (with *err set) when it is not an object. Callers must therefore test *err after the if, as
// recordFrom does after each payload.
const Node* objectMember(const Node& obj, std::string_view name, Error* err) {
  const Node* n = obj.Get(name);
  if (n == nullptr || n->IsNull()) return nullptr;
  if (!n->IsObject()) {
    *err = wrongType(*n, name, "object");
    return nullptr;
  }
  return n;
}

// Messages -------------------------------------------------------------------------------------

Result<AgentMessage> messageFrom(const Node& n) {
  // The role text must be one llm::ParseRole accepts. Blocks are decoded from the member's raw
  // text whenever the member is present, while a null usage is skipped. Optional fields left
  // absent keep their defaults, which mirrors what writeMessage leaves out.
  if (!n.IsObject()) return New("json: cannot unmarshal a message that is not an object");
  AgentMessage m;
  std::string role;
  if (Error err = readString(n, "role", &role)) return err;
  std::optional<llm::Role> r = llm::ParseRole(role);
  if (!r) return New(Cat("unknown message role ", Quote(role)));
  m.Role = *r;
  if (const Node* b = n.Get("blocks"); b != nullptr) {
    Result<std::vector<llm::Block>> blocks = llm::DecodeBlocks(b->raw);
    if (!blocks) return blocks.error();
    m.Blocks = std::move(*blocks);
  }
  if (Error err = readString(n, "kind", &m.Kind)) return err;
  if (Error err = readString(n, "stop", &m.Stop)) return err;
  if (const Node* u = n.Get("usage"); u != nullptr && !u->IsNull()) {
    Result<llm::Usage> usage = llm::DecodeUsage(u->raw);
    if (!usage) return usage.error();
    m.Usage = *usage;
  }
  if (Error err = readString(n, "provider", &m.Provider)) return err;
  if (Error err = readString(n, "model", &m.Model)) return err;
  if (Error err = readTime(n, "time", &m.Time)) return err;
  return m;
}

// Role, blocks and time are always written. Kind, stop, usage, provider and model are written only
// when set. A zero time goes out as zeroTimeText, so it reads back unchanged.
Error writeMessage(JSONOut& w, const AgentMessage& m) {
  Result<std::string> blocks = llm::EncodeBlocks(m.Blocks);
  if (!blocks) return blocks.error();
  w.BeginObject().Key("role").String(llm::RoleText(m.Role)).Key("blocks").Raw(*blocks);
  if (!m.Kind.empty()) w.Key("kind").String(m.Kind);
  if (!m.Stop.empty()) w.Key("stop").String(m.Stop);
  if (m.Usage) w.Key("usage").Raw(llm::EncodeUsage(*m.Usage));
  if (!m.Provider.empty()) w.Key("provider").String(m.Provider);
  if (!m.Model.empty()) w.Key("model").String(m.Model);
  w.Key("time").String(formatJournalTime(m.Time)).EndObject();
  return nullptr;
}

// An empty list is written as JSON null rather than []. messagesFrom turns null back into an empty
// list, so a round trip keeps the same value.
Error writeMessages(JSONOut& w, const std::vector<AgentMessage>& ms) {
  if (ms.empty()) {
    w.Null();
    return nullptr;
  }
  w.BeginArray();
  for (const AgentMessage& m : ms) {
    if (Error err = writeMessage(w, m)) return err;
  }
  w.EndArray();
  return nullptr;
}

// The name is used only in the error text for a member that is neither null nor an array.
Result<std::vector<AgentMessage>> messagesFrom(const Node* n, std::string_view name) {
  std::vector<AgentMessage> out;
  if (n == nullptr || n->IsNull()) return out;
  if (!n->IsArray()) return wrongType(*n, name, "[]Message");
  for (const Node& e : n->items) {
    Result<AgentMessage> m = messageFrom(e);
    if (!m) return m.error();
    out.push_back(std::move(*m));
  }
  return out;
}

// Record members ------------------------------------------------------------------------------

void writeIdentity(JSONOut& w, const toolIdentity& id) {
  // Index, id and name are always present. Empty arguments are written as null, and anything else
  // is spliced in raw, so Args must already be valid JSON; encodeBody checks that before calling
  // this.
  w.BeginObject().Key("index").Int(id.Index).Key("id").String(id.ID).Key("name").String(id.Name);
  w.Key("args");
  if (id.Args.empty()) {
    w.Null();
  } else {
    w.Raw(id.Args);
  }
  w.EndObject();
}

// Only index, id and name are type-checked. The arguments are kept as the member's raw text, and
// validateRecord later decides whether a begin record's arguments are valid JSON.
Result<toolIdentity> identityFrom(const Node& n) {
  toolIdentity id;
  if (Error err = readInt(n, "index", &id.Index)) return err;
  if (Error err = readString(n, "id", &id.ID)) return err;
  if (Error err = readString(n, "name", &id.Name)) return err;
  id.Args = std::string(rawMember(n, "args"));
  return id;
}

// Raw fragments are copied into the line verbatim, so a bad one would make the whole line
// unreadable. Empty text passes because callers then write null or leave the member out.
Error checkEmbedded(std::string_view raw, std::string_view what) {
  if (raw.empty() || llm::ValidJSON(raw)) return nullptr;
  return New(Cat("json: error calling MarshalJSON for ", what, ": invalid JSON"));
}

// Writes version, seq and kind first, then each payload that is set, in a fixed member order. The
// kind is not compared with the payload here; validateRecord does that on reading. On the first
// error the partly built text is dropped and only the error is returned.
Result<std::string> encodeBody(const journalRecord& r) {
  std::string out;
  JSONOut w(&out);
  w.BeginObject().Key("version").Int(r.Version).Key("seq").Int(r.Seq).Key("kind").String(r.Kind);
  if (r.Start) {
    const runStart& s = *r.Start;
    w.Key("start").BeginObject();
    w.Key("id").String(s.ID).Key("lane").String(s.Lane);
    w.Key("started_at").String(formatJournalTime(s.StartedAt)).Key("input").String(s.Input);
    if (s.Silent) w.Key("silent").Bool(true);
    w.Key("base_history");
    if (Error err = writeMessages(w, s.BaseHistory)) return err;
    w.Key("prompts");
    if (Error err = writeMessages(w, s.Prompts)) return err;
    w.Key("policy_key").String(s.PolicyKey).EndObject();
  }
  if (r.LLM) {
    const llmRecord& l = *r.LLM;
    w.Key("llm").BeginObject().Key("index").Int(l.Index).Key("request_key").String(l.RequestKey);
    if (!l.Events.empty()) {
      w.Key("events").BeginArray();
      for (const std::string& e : l.Events) {
        if (Error err = checkEmbedded(e, "event")) return err;
        w.Raw(e);
      }
      w.EndArray();
    }
    if (!l.Response.empty()) {
      if (Error err = checkEmbedded(l.Response, "response")) return err;
      w.Key("response").Raw(l.Response);
    }
    w.EndObject();
  }
  if (r.ToolBegin) {
    if (Error err = checkEmbedded(r.ToolBegin->Args, "args")) return err;
    w.Key("tool_begin");
    writeIdentity(w, *r.ToolBegin);
  }
  if (r.Tool) {
    const toolRecord& t = *r.Tool;
    if (Error err = checkEmbedded(t.Call.Args, "args")) return err;
    if (Error err = checkEmbedded(t.Blocks, "blocks")) return err;
    w.Key("tool").BeginObject().Key("call");
    writeIdentity(w, t.Call);
    // Empty tool blocks become the literal null, which the reader keeps as raw text.
    w.Key("blocks").Raw(t.Blocks.empty() ? std::string_view("null") : std::string_view(t.Blocks));
    if (t.IsError) w.Key("is_error").Bool(true);
    if (t.Terminate) w.Key("terminate").Bool(true);
    if (!t.Error.empty()) w.Key("error").String(t.Error);
    w.Key("state").BeginObject();
    if (t.State.Unknown) w.Key("unknown").Bool(true);
    if (t.State.Limit) w.Key("limit").Bool(true);
    w.Key("calls").Int(t.State.Calls).EndObject();
    w.EndObject();
  }
  if (r.Message) {
    w.Key("message");
    if (Error err = writeMessage(w, *r.Message)) return err;
  }
  if (!r.OutputFile.empty()) w.Key("output_file").String(r.OutputFile);
  if (!r.Reason.empty()) w.Key("reason").String(r.Reason);
  if (r.End) {
    const runEnd& e = *r.End;
    w.Key("end").BeginObject().Key("status").String(e.Status);
    w.Key("ended_at").String(formatJournalTime(e.EndedAt));
    if (!e.Result.empty()) w.Key("result").String(e.Result);
    if (!e.Error.empty()) w.Key("error").String(e.Error);
    w.EndObject();
  }
  w.EndObject();
  return out;
}

// Mirrors encodeBody, decoding each payload member on its own. One shared err collects wrong-type
// reports from objectMember, and it is checked after each payload because objectMember returns
// null both when the member is absent and when it has the wrong type.
Result<journalRecord> recordFrom(const Node& n) {
  if (!n.IsObject()) return New("json: cannot unmarshal a record that is not an object");
  journalRecord r;
  if (Error err = readInt(n, "version", &r.Version)) return err;
  if (Error err = readInt(n, "seq", &r.Seq)) return err;
  if (Error err = readString(n, "kind", &r.Kind)) return err;
  Error err;
  if (const Node* s = objectMember(n, "start", &err)) {
    runStart st;
    if (Error e = readString(*s, "id", &st.ID)) return e;
    if (Error e = readString(*s, "lane", &st.Lane)) return e;
    if (Error e = readTime(*s, "started_at", &st.StartedAt)) return e;
    if (Error e = readString(*s, "input", &st.Input)) return e;
    if (Error e = readBool(*s, "silent", &st.Silent)) return e;
    Result<std::vector<AgentMessage>> base = messagesFrom(s->Get("base_history"), "base_history");
    if (!base) return base.error();
    st.BaseHistory = std::move(*base);
    Result<std::vector<AgentMessage>> prompts = messagesFrom(s->Get("prompts"), "prompts");
    if (!prompts) return prompts.error();
    st.Prompts = std::move(*prompts);
    if (Error e = readString(*s, "policy_key", &st.PolicyKey)) return e;
    r.Start = std::move(st);
  }
  if (err) return err;
  if (const Node* l = objectMember(n, "llm", &err)) {
    llmRecord rec;
    if (Error e = readInt(*l, "index", &rec.Index)) return e;
    if (Error e = readString(*l, "request_key", &rec.RequestKey)) return e;
    if (const Node* ev = l->Get("events"); ev != nullptr && !ev->IsNull()) {
      if (!ev->IsArray()) return wrongType(*ev, "events", "[]eventRecord");
      // Each event is kept as its raw JSON text. The elements are not required to be objects here.
      for (const Node& e : ev->items) rec.Events.emplace_back(e.raw);
    }
    if (const Node* resp = l->Get("response"); resp != nullptr && !resp->IsNull()) {
      // Unlike events, the response must be an object. It is stored as its raw text for replay.
      if (!resp->IsObject()) return wrongType(*resp, "response", "responseRecord");
      rec.Response = std::string(resp->raw);
    }
    r.LLM = std::move(rec);
  }
  if (err) return err;
  if (const Node* b = objectMember(n, "tool_begin", &err)) {
    Result<toolIdentity> id = identityFrom(*b);
    if (!id) return id.error();
    r.ToolBegin = std::move(*id);
  }
  if (err) return err;
  if (const Node* t = objectMember(n, "tool", &err)) {
    toolRecord rec;
    Error callErr;
    // The nested reads use their own error variables so that a bad call or state member is
    // reported before the tool payload is accepted.
    if (const Node* c = objectMember(*t, "call", &callErr)) {
      Result<toolIdentity> id = identityFrom(*c);
      if (!id) return id.error();
      rec.Call = std::move(*id);
    }
    if (callErr) return callErr;
    rec.Blocks = std::string(rawMember(*t, "blocks"));
    if (Error e = readBool(*t, "is_error", &rec.IsError)) return e;
    if (Error e = readBool(*t, "terminate", &rec.Terminate)) return e;
    if (Error e = readString(*t, "error", &rec.Error)) return e;
    Error stateErr;
    if (const Node* st = objectMember(*t, "state", &stateErr)) {
      if (Error e = readBool(*st, "unknown", &rec.State.Unknown)) return e;
      if (Error e = readBool(*st, "limit", &rec.State.Limit)) return e;
      if (Error e = readInt(*st, "calls", &rec.State.Calls)) return e;
    }
    if (stateErr) return stateErr;
    r.Tool = std::move(rec);
  }
  if (err) return err;
  // Any present, non-null message member is parsed; a non-object fails inside messageFrom.
  if (const Node* m = n.Get("message"); m != nullptr && !m->IsNull()) {
    Result<AgentMessage> msg = messageFrom(*m);
    if (!msg) return msg.error();
    r.Message = std::move(*msg);
  }
  if (Error e = readString(n, "output_file", &r.OutputFile)) return e;
  if (Error e = readString(n, "reason", &r.Reason)) return e;
  if (const Node* e = objectMember(n, "end", &err)) {
    runEnd end;
    if (Error x = readString(*e, "status", &end.Status)) return x;
    if (Error x = readTime(*e, "ended_at", &end.EndedAt)) return x;
    if (Error x = readString(*e, "result", &end.Result)) return x;
    if (Error x = readString(*e, "error", &end.Error)) return x;
    r.End = std::move(end);
  }
  if (err) return err;
  return r;
}

// Reading -------------------------------------------------------------------------------------

bool validStatus(std::string_view s) {
  // These five statuses are the only ones an end record may carry.
  return s == StatusCompleted || s == StatusFailed || s == StatusCanceled || s == StatusUnknown ||
         s == StatusUnrecorded;
}

// Per-record rules: version must be 1, and Seq must equal the record's 1-based position. No record
// may follow an end, and the start must come first and only there. An unknown kind leaves ok false
// and is reported as an invalid payload. Example: a third line carrying seq 4 fails the boundary
// check.
Error validateRecord(const journalRecord& r, int64_t expectSeq, bool ended) {
  if (r.Version != 1 || r.Seq != expectSeq || ended) {
    return New("runjournal: invalid version, sequence or end boundary");
  }
  if (expectSeq == 1 && r.Kind != RecordStart) return New("runjournal: missing start");
  if (r.Kind == RecordStart) {
    if (expectSeq != 1 || !r.Start) return New("runjournal: invalid start boundary");
    return validateStart(*r.Start);
  }
  bool ok = false;
  if (r.Kind == RecordLLM) {
    ok = r.LLM.has_value();
  } else if (r.Kind == RecordToolBegin) {
    ok = r.ToolBegin && !r.ToolBegin->ID.empty() && !r.ToolBegin->Name.empty() &&
         llm::ValidJSON(r.ToolBegin->Args);
  } else if (r.Kind == RecordTool) {
    ok = r.Tool && llm::ValidJSON(r.Tool->Blocks);
  } else if (r.Kind == RecordMessage) {
    ok = r.Message.has_value();
  } else if (r.Kind == RecordTask) {
    ok = !r.OutputFile.empty();
  } else if (r.Kind == RecordUnsafe || r.Kind == RecordCancel) {
    ok = !r.Reason.empty();
  } else if (r.Kind == RecordEnd) {
    // An end record needs a non-zero end time as well as a known status.
    ok = r.End && r.End->EndedAt != qv::Time{} && validStatus(r.End->Status);
  }
  return ok ? nullptr : New("runjournal: invalid record payload");
}

// The checks across records: model and tool indexes, and tool completions against their begins.
struct sequenceCheck {
  // The last model-call index accepted; the first llm record must have index 1 and each later one
  // exactly one more.
  int64_t llmIndex = 0;
  // The last tool-begin index accepted, kept in step the same way as llmIndex.
  int64_t toolIndex = 0;
  // Begun tool steps not yet completed, keyed by index. A completion removes its entry, so a
  // second completion for the same index finds nothing and fails.
  std::map<int64_t, toolIdentity> begun;

  // Dereferences the payloads without checking them, so it must run only after validateRecord has
  // accepted the record.
  Error check(const journalRecord& r) {
    if (r.Kind == RecordLLM) {
      const llmRecord& l = *r.LLM;
      // Example: llm indexes 1, 2, 4 fail at 4. A record with neither events nor a response, or
      // with no request key, fails as well.
      if (l.Index != llmIndex + 1 || l.RequestKey.empty() ||
          (l.Events.empty() && l.Response.empty())) {
        return New("runjournal: invalid model index or result");
      }
      llmIndex = l.Index;
    } else if (r.Kind == RecordToolBegin) {
      if (r.ToolBegin->Index != toolIndex + 1) return New("runjournal: invalid tool index");
      toolIndex = r.ToolBegin->Index;
      begun[toolIndex] = *r.ToolBegin;
    } else if (r.Kind == RecordTool) {
      auto it = begun.find(r.Tool->Call.Index);
      // A completion must repeat its begin's identity exactly, so even arguments that differ only
      // in spacing do not match.
      if (it == begun.end() || !(it->second == r.Tool->Call)) {
        return New("runjournal: tool completion without matching begin");
      }
      begun.erase(it);
    }
    return nullptr;
  }
};

// Canonical arguments --------------------------------------------------------------------------

void writeCanonical(const Node& n, std::string* out) {
  // Produces one spelling per value. Object members are sorted by name in byte order, no
  // whitespace is written, and strings are re-quoted by json::AppendQuoted. Numbers, booleans and
  // null are copied raw, so 1 and 1.0 stay distinct. Example: {"b":1, "a":[2, 3]} becomes
  // {"a":[2,3],"b":1}.
  switch (n.kind) {
    case Node::Kind::Object: {
      // A name given twice keeps its last value.
      std::map<std::string, const Node*> members;
      for (const Node::Member& m : n.members) members[m.name] = &m.value;
      out->push_back('{');
      bool first = true;
      for (const auto& [name, value] : members) {
        if (!first) out->push_back(',');
        first = false;
        json::AppendQuoted(out, name);
        out->push_back(':');
        writeCanonical(*value, out);
      }
      out->push_back('}');
      return;
    }
    case Node::Kind::Array: {
      out->push_back('[');
      for (size_t i = 0; i < n.items.size(); ++i) {
        if (i > 0) out->push_back(',');
        writeCanonical(n.items[i], out);
      }
      out->push_back(']');
      return;
    }
    case Node::Kind::String:
      json::AppendQuoted(out, n.str);
      return;
    default:
      out->append(n.raw);
      return;
  }
}

// Removes every member with that name, duplicates included.
void dropMember(Node& n, std::string_view name) {
  std::erase_if(n.members, [name](const Node::Member& m) { return m.name == name; });
}

// Removes "cache" from each object in a block array and recurses into "content" members, so blocks
// nested inside a block lose their marks too. Anything that is not an array is left alone.
void dropCacheMarks(Node& blocks) {
  if (!blocks.IsArray()) return;
  for (Node& b : blocks.items) {
    if (!b.IsObject()) continue;
    dropMember(b, "cache");
    for (Node::Member& m : b.members) {
      if (m.name == "content") dropCacheMarks(m.value);
    }
  }
}

}  // namespace

// Strips the top-level "model" and "provider_options" and the cache marks in message blocks, then
// writes the canonical form. Two requests that differ only in those members, in member order or in
// whitespace therefore give the same text. A request that is not an object is canonicalised
// untouched.
Result<std::string> canonicalRequest(std::string_view requestJSON) {
  Result<Node> n = llm::ParseNode(requestJSON);
  if (!n) return Errorf("runjournal: decode request: %w", n.error());
  if (n->IsObject()) {
    dropMember(*n, "model");
    dropMember(*n, "provider_options");
    for (Node::Member& m : n->members) {
      if (m.name != "messages" || !m.value.IsArray()) continue;
      for (Node& msg : m.value.items) {
        if (!msg.IsObject()) continue;
        for (Node::Member& part : msg.members) {
          if (part.name == "blocks") dropCacheMarks(part.value);
        }
      }
    }
  }
  std::string out;
  writeCanonical(*n, &out);
  return out;
}

Result<std::string> EncodeAgentMessage(const AgentMessage& m) {
  std::string out;
  JSONOut w(&out);
  if (Error err = writeMessage(w, m)) return err;
  return out;
}

// A parse failure is returned as it is, without the journal prefix.
Result<AgentMessage> DecodeAgentMessage(std::string_view json) {
  Result<Node> n = llm::ParseNode(json);
  if (!n) return n.error();
  return messageFrom(*n);
}

// The line carries no trailing newline; writers add it, as plantJournals does.
Result<std::string> encodeRecord(const journalRecord& r) { return encodeBody(r); }

// Yields the end payload only for a line that decodes as an end record with a valid version and
// payload. Passing the record's own Seq leaves its position unchecked.
std::optional<runEnd> endOfLine(std::string_view line) {
  Result<journalRecord> r = decodeRecord(line);
  if (!r || r->Kind != RecordEnd || validateRecord(*r, r->Seq, false)) return std::nullopt;
  return r->End;
}

Result<journalRecord> decodeRecord(std::string_view line) {
  Result<Node> n = llm::ParseNode(line);
  if (!n) return n.error();
  return recordFrom(*n);
}

// Other times use local RFC 3339 with nanoseconds; the zero time needs its own text to read back
// as zero.
std::string formatJournalTime(qv::Time t) {
  if (t == qv::Time{}) return std::string(zeroTimeText);
  return FormatRFC3339NanoLocal(t);
}

Result<qv::Time> parseJournalTime(std::string_view text) {
  if (text == zeroTimeText) return qv::Time{};
  return ParseRFC3339(text);
}

// Builds an id from the milliseconds since the epoch in lowercase base 36, a dash, and four random
// bytes as eight hex digits. Example: 36 ms with random bytes 01 02 03 04 gives "10-01020304". A
// time before the epoch counts as 0 and gives "0-…".
Result<std::string> newRunID(qv::Time now) {
  unsigned char rnd[4];
  if (Error err = RandomBytes(rnd)) return Errorf("runjournal: %w", err);
  int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::string base36;
  uint64_t v = ms < 0 ? 0 : static_cast<uint64_t>(ms);
  do {
    base36.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    v /= 36;
  } while (v > 0);
  std::reverse(base36.begin(), base36.end());
  uint32_t tail = static_cast<uint32_t>(rnd[0]) << 24 | static_cast<uint32_t>(rnd[1]) << 16 |
                  static_cast<uint32_t>(rnd[2]) << 8 | static_cast<uint32_t>(rnd[3]);
  return Sprintf("%s-%08x", base36, tail);
}

bool validRunID(std::string_view id) {
  // Rejects "." and "..", and any slash, backslash or NUL, so an id can only be a single name
  // inside the run folder.
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// A start needs a valid id, one of the two lanes, a non-zero start time, input with more than
// whitespace, and at least one prompt.
Error validateStart(const runStart& s) {
  if (!validRunID(s.ID) || (s.Lane != LaneTalk && s.Lane != LaneTask) ||
      s.StartedAt == qv::Time{} || TrimSpace(s.Input).empty() || s.Prompts.empty()) {
    return New("runjournal: invalid start");
  }
  return nullptr;
}

// Accepts lines in order until the first problem. Records holds the valid prefix, LastGood its
// byte length counting each newline, and Damage says why reading stopped. Example: "A\nB\nC" with
// A and B valid gives two records, LastGood = len(A)+len(B)+2, and a truncated-line damage for C.
runRead readRunBytes(std::string_view data, bool oversized) {
  runRead out;
  if (oversized) out.Damage = New("runjournal: run size limit exceeded");
  sequenceCheck seq;
  bool ended = false;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    size_t len = nl == std::string_view::npos ? data.size() - pos : nl - pos;
    // A last line without its newline counts as cut. A line whose length plus newline exceeds
    // journalLineLimit is damage too.
    if (nl == std::string_view::npos || static_cast<int64_t>(len + 1) > journalLineLimit) {
      // An earlier size-limit damage is kept rather than replaced by the truncation text.
      if (!out.Damage) out.Damage = New("runjournal: truncated or oversized line");
      break;
    }
    std::string_view line = data.substr(pos, len);
    Result<journalRecord> r = decodeRecord(line);
    if (!r) {
      out.Damage = Errorf("runjournal: malformed line: %w", r.error());
      break;
    }
    Error err = validateRecord(*r, static_cast<int64_t>(out.Records.size()) + 1, ended);
    if (!err) err = seq.check(*r);
    if (err) {
      out.Damage = err;
      break;
    }
    // Once an end is accepted, validateRecord refuses any further line.
    ended = r->Kind == RecordEnd;
    out.Records.push_back(std::move(*r));
    out.LastGood += static_cast<int64_t>(len + 1);
    pos = nl + 1;
    // An oversized file yields at most its first good record.
    if (oversized) break;
  }
  return out;
}

Result<runRead> readRun(const std::string& path) {
  struct stat st {};
  // lstat together with O_NOFOLLOW refuses symbolic links, and only regular files are read.
  if (lstat(path.c_str(), &st) != 0) {
    return New(Cat("runjournal: stat ", path, ": ", std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) return New("runjournal: not a regular file");
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return New(Cat("runjournal: open ", path, ": ", std::strerror(errno)));
  // The whole file is read before any line is parsed: at most one byte past the file limit, or
  // one line and its feed of a file already past it.
  bool oversized = st.st_size > journalFileLimit;
  // Reading one byte past the file limit shows growth beyond it. An already oversized file is read
  // only far enough for its first line and newline.
  size_t want = static_cast<size_t>(oversized ? journalLineLimit + 1 : journalFileLimit + 1);
  // The buffer starts at the stat size plus one byte, capped at want. It then grows by doubling
  // plus 4096, so a file that grew since lstat is still read up to want.
  std::string data(std::min<size_t>(want, static_cast<size_t>(st.st_size) + 1), '\0');
  size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      if (data.size() >= want) break;
      data.resize(std::min(want, data.size() * 2 + 4096));
    }
    ssize_t n = read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return New(Cat("runjournal: read ", path, ": ", std::strerror(e)));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  data.resize(got);
  if (!oversized && static_cast<int64_t>(got) > journalFileLimit) {
    // It grew past the limit while it was read.
    oversized = true;
    // Cut to the bytes of one line and its newline, matching the oversized path, so at most the
    // first record is parsed.
    data.resize(static_cast<size_t>(journalLineLimit + 1));
  }
  return readRunBytes(data, oversized);
}

// A run is resumable only when it read without damage, begins with a start that has a policy key,
// and is no older than journalKeep. It must also contain no end, cancel or unsafe record, at least
// one completed model call, and no tool begin without its completion. Example: start, llm,
// tool_begin fails since begins 1 > tools 0.
Error canResume(const runRead& r, qv::Time now) {
  if (r.Damage) return r.Damage;
  if (r.Records.empty() || !r.Records.front().Start) return New("runjournal: no start");
  const runStart& s = *r.Records.front().Start;
  if (s.PolicyKey.empty() || now - s.StartedAt > journalKeep) {
    return New("runjournal: missing policy or expired run");
  }
  int64_t llms = 0, begins = 0, tools = 0;
  for (const journalRecord& rec : r.Records) {
    if (rec.Kind == RecordEnd || rec.Kind == RecordCancel || rec.Kind == RecordUnsafe) {
      return New("runjournal: run not resumable");
    }
    llms += rec.Kind == RecordLLM;
    begins += rec.Kind == RecordToolBegin;
    tools += rec.Kind == RecordTool;
  }
  if (llms == 0 || begins > tools) {
    return New("runjournal: no completed model call or unfinished tool");
  }
  return nullptr;
}

// Exactly one JSON value is accepted, and content after it makes the call fail. The canonical form
// lets arguments that differ only in member order or spacing compare equal.
Result<std::string> canonicalArgs(std::string_view raw) {
  json::Reader r(raw);
  Result<std::string_view> value = r.RawValue();
  if (!value) return value.error();
  if (!r.AtEnd()) return New("runjournal: trailing tool arguments");
  Result<Node> n = llm::ParseNode(*value);
  if (!n) return n.error();
  std::string out;
  writeCanonical(*n, &out);
  return out;
}

}  // namespace qv::agentcore
