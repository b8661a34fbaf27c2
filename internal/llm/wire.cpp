// The JSON forms of blocks, messages, requests and usage.

#include "internal/llm/wire.h"

#include "internal/base/base64.h"
#include "internal/base/gofmt.h"
#include "internal/llm/json_text.h"

namespace qv::llm {
namespace {

// An empty text passes, since the member is then left out. Any other text is embedded byte for
// byte by `Raw`, so invalid JSON here would make the whole output document invalid.
Error checkRaw(std::string_view raw, std::string_view what) {
  if (raw.empty() || ValidJSON(raw)) return nullptr;
  return New(Cat("llm: ", what, " is not valid JSON"));
}

// An absent state writes nothing. "provider" is written even when it is empty, while "model" and
// "data" are written only when set. "data" goes out as raw JSON, so callers run `checkBlock`
// before writing.
void writeState(JSONOut& w, const std::optional<ProviderState>& s) {
  if (!s) return;
  w.Key("state").BeginObject().Key("provider").String(s->Provider);
  if (!s->Model.empty()) w.Key("model").String(s->Model);
  if (!s->Data.empty()) w.Key("data").Raw(s->Data);
  w.EndObject();
}

// A present cache with an empty TTL still writes "cache":{}. Decoding turns that back into a
// present `CacheControl`, so presence alone round-trips.
void writeCache(JSONOut& w, const std::optional<CacheControl>& c) {
  if (!c) return;
  w.Key("cache").BeginObject();
  if (!c->TTL.empty()) w.Key("ttl").String(c->TTL);
  w.EndObject();
}

// Validates every raw JSON text the block holds, whatever its type, and recurses into nested
// content. It stops at the first failure, so nothing is written for a block that would produce
// broken JSON.
Error checkBlock(const Block& b) {
  if (Error err = checkRaw(b.Logprobs, "block logprobs")) return err;
  if (b.State) {
    if (Error err = checkRaw(b.State->Data, "provider state")) return err;
  }
  for (const Annotation& a : b.Annotations) {
    if (Error err = checkRaw(a.Extra, "annotation extra")) return err;
  }
  for (const Block& c : b.Content) {
    if (Error err = checkBlock(c)) return err;
  }
  return nullptr;
}

// A missing member and JSON null both give "", which the writers then omit. Any other value keeps
// its source text unchanged, so formatting such as {"start": 1.0} survives a round trip.
std::string rawText(const Node* n) {
  if (n == nullptr || n->IsNull()) return std::string();
  return std::string(n->raw);
}

// Reads every known member whatever the type, and lets the writer pick which ones it emits.
// `depth` counts tool-result nesting: public callers pass 0, and each content level adds 1.
Result<Block> blockFrom(const Node& n, int depth) {
  if (!n.IsObject()) return New("llm: a block is not a JSON object");
  std::string_view type = n.Str("type");
  std::optional<BlockType> t = ParseBlockType(type);
  if (!t) return New(Cat("llm: unknown block type ", Quote(type)));
  Block b;
  b.Type = *t;
  b.Text = n.Str("text");
  // A non-array "annotations" is ignored rather than refused.
  if (const Node* a = n.Get("annotations"); a != nullptr && a->IsArray()) {
    for (const Node& e : a->items) {
      Annotation ann;
      ann.Type = e.Str("type");
      ann.Text = e.Str("text");
      ann.URL = e.Str("url");
      ann.Extra = rawText(e.Get("extra"));
      b.Annotations.push_back(std::move(ann));
    }
  }
  b.Logprobs = rawText(n.Get("logprobs"));
  b.Summary = n.True("summary");
  b.URL = n.Str("url");
  // Only a string "data" is decoded. Invalid Base64 such as "!!" fails the whole block.
  if (const Node* d = n.Get("data"); d != nullptr && d->IsString()) {
    Result<std::string> bytes = Base64Decode(d->str);
    if (!bytes) return Wrap(bytes.error(), "llm: image data");
    b.Data = std::move(*bytes);
  }
  b.MIME = n.Str("mime");
  b.FileURI = n.Str("file_uri");
  b.Detail = n.Str("detail");
  b.ID = n.Str("id");
  b.Name = n.Str("name");
  b.Arguments = n.Str("arguments");
  b.ToolUseID = n.Str("tool_use_id");
  if (const Node* c = n.Get("content"); c != nullptr && c->IsArray()) {
    // The check comes before the loop. A block at depth 9 with any content array, even an empty
    // one, is refused. Blocks at depths 0 through 8 may carry content.
    if (depth > 8) return New("llm: tool results nest too deeply");
    for (const Node& e : c->items) {
      Result<Block> inner = blockFrom(e, depth + 1);
      if (!inner) return inner.error();
      b.Content.push_back(std::move(*inner));
    }
  }
  b.IsError = n.True("is_error");
  b.ToolName = n.Str("tool_name");
  // A "state" that is not an object is ignored.
  if (const Node* s = n.Get("state"); s != nullptr && s->IsObject()) {
    ProviderState st;
    st.Provider = s->Str("provider");
    st.Model = s->Str("model");
    st.Data = rawText(s->Get("data"));
    b.State = std::move(st);
  }
  if (const Node* c = n.Get("cache"); c != nullptr && c->IsObject()) {
    // A cache object without "ttl" still yields a present `CacheControl`, with an empty TTL.
    b.Cache = CacheControl{std::string(c->Str("ttl"))};
  }
  return b;
}

// Writes "type" first, then only the members listed for that type, in a fixed order. Members set
// on a block but not listed for its type are dropped; for example, an image's `State` or a
// reasoning block's `Cache`. Each type's required member is written even when empty: "text",
// "id"/"name", "tool_use_id" or "tool_name".
void writeBlock(JSONOut& w, const Block& b) {
  w.BeginObject().Key("type").String(BlockTypeText(b.Type));
  switch (b.Type) {
    case BlockType::Text:
      w.Key("text").String(b.Text);
      if (!b.Annotations.empty()) {
        w.Key("annotations").BeginArray();
        for (const Annotation& a : b.Annotations) {
          w.BeginObject().Key("type").String(a.Type);
          if (!a.Text.empty()) w.Key("text").String(a.Text);
          if (!a.URL.empty()) w.Key("url").String(a.URL);
          if (!a.Extra.empty()) w.Key("extra").Raw(a.Extra);
          w.EndObject();
        }
        w.EndArray();
      }
      // Logprobs go out as embedded JSON, not as a string.
      if (!b.Logprobs.empty()) w.Key("logprobs").Raw(b.Logprobs);
      writeState(w, b.State);
      writeCache(w, b.Cache);
      break;
    case BlockType::Reasoning:
      w.Key("text").String(b.Text);
      if (b.Summary) w.Key("summary").Bool(true);
      writeState(w, b.State);
      break;
    case BlockType::Image:
      if (!b.URL.empty()) w.Key("url").String(b.URL);
      // The raw bytes are written as standard Base64. Decoding reverses this in `blockFrom`.
      if (!b.Data.empty()) w.Key("data").String(Base64Encode(b.Data));
      if (!b.MIME.empty()) w.Key("mime").String(b.MIME);
      if (!b.FileURI.empty()) w.Key("file_uri").String(b.FileURI);
      if (!b.Detail.empty()) w.Key("detail").String(b.Detail);
      writeCache(w, b.Cache);
      break;
    case BlockType::ToolUse:
      w.Key("id").String(b.ID).Key("name").String(b.Name);
      // Arguments are written as a JSON string, not embedded. Their exact text, such as "1.50" or
      // the spacing, is kept as it is.
      if (!b.Arguments.empty()) w.Key("arguments").String(b.Arguments);
      writeState(w, b.State);
      writeCache(w, b.Cache);
      break;
    case BlockType::ToolResult:
      w.Key("tool_use_id").String(b.ToolUseID);
      if (!b.Content.empty()) {
        w.Key("content").BeginArray();
        // Nested blocks are written by the same function. Each one's members follow its own type's
        // rules.
        for (const Block& c : b.Content) writeBlock(w, c);
        w.EndArray();
      }
      if (b.IsError) w.Key("is_error").Bool(true);
      writeCache(w, b.Cache);
      break;
    case BlockType::ToolReference:
      w.Key("tool_name").String(b.ToolName);
      writeCache(w, b.Cache);
      break;
  }
  w.EndObject();
}

// JSON null gives no blocks. Anything else must be an array, and the first bad element fails the
// whole list.
Result<std::vector<Block>> blocksFromNode(const Node& n) {
  std::vector<Block> out;
  if (n.IsNull()) return out;
  if (!n.IsArray()) return New("llm: blocks are not a JSON array");
  for (const Node& e : n.items) {
    Result<Block> b = blockFrom(e, 0);
    if (!b) return b.error();
    out.push_back(std::move(*b));
  }
  return out;
}

// No blocks are written as null, not [], which `blocksFromNode` reads back as an empty list.
void writeMessage(JSONOut& w, const Message& m) {
  w.BeginObject().Key("role").String(RoleText(m.Role)).Key("blocks");
  if (m.Blocks.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Block& b : m.Blocks) writeBlock(w, b);
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace

// Validation runs before any writing, so a failure never leaves partial output.
Result<std::string> EncodeBlock(const Block& b) {
  if (Error err = checkBlock(b)) return err;
  std::string out;
  JSONOut w(&out);
  writeBlock(w, b);
  return out;
}

Result<Block> DecodeBlock(std::string_view json) {
  Result<Node> n = ParseNode(json);
  if (!n) return Wrap(n.error(), "llm: decode block");
  return blockFrom(*n, 0);
}

// An empty list returns "null" without touching the writer.
Result<std::string> EncodeBlocks(const std::vector<Block>& blocks) {
  if (blocks.empty()) return std::string("null");
  for (const Block& b : blocks) {
    if (Error err = checkBlock(b)) return err;
  }
  std::string out;
  JSONOut w(&out);
  w.BeginArray();
  for (const Block& b : blocks) writeBlock(w, b);
  w.EndArray();
  return out;
}

// An empty text gives no blocks without parsing. "null" reaches `blocksFromNode` and also gives
// none.
Result<std::vector<Block>> DecodeBlocks(std::string_view json) {
  if (json.empty()) return std::vector<Block>{};
  Result<Node> n = ParseNode(json);
  if (!n) return Wrap(n.error(), "llm: decode blocks");
  return blocksFromNode(*n);
}

Result<std::string> EncodeMessage(const Message& m) {
  for (const Block& b : m.Blocks) {
    if (Error err = checkBlock(b)) return err;
  }
  std::string out;
  JSONOut w(&out);
  writeMessage(w, m);
  return out;
}

// The role must be one `ParseRole` accepts. A missing "blocks" and a null one both leave `Blocks`
// empty.
Result<Message> DecodeMessage(std::string_view json) {
  Result<Node> n = ParseNode(json);
  if (!n) return Wrap(n.error(), "llm: decode message");
  if (!n->IsObject()) return New("llm: a message is not a JSON object");
  std::optional<Role> role = ParseRole(n->Str("role"));
  if (!role) return New(Cat("llm: unknown message role ", Quote(n->Str("role"))));
  Message m;
  m.Role = *role;
  if (const Node* blocks = n->Get("blocks"); blocks != nullptr) {
    Result<std::vector<Block>> bs = blocksFromNode(*blocks);
    if (!bs) return bs.error();
    m.Blocks = std::move(*bs);
  }
  return m;
}

// Checks every raw JSON text the request embeds before writing anything: all blocks of all
// messages, the tool parameters, the response schema and the provider options.
Result<std::string> EncodeRequest(const Request& r) {
  for (const Message& m : r.Messages) {
    for (const Block& b : m.Blocks) {
      if (Error err = checkBlock(b)) return err;
    }
  }
  for (const ToolDef& t : r.Tools) {
    if (Error err = checkRaw(t.Parameters, Cat("the parameters of tool ", Quote(t.Name)))) {
      return err;
    }
  }
  if (r.ResponseFormat) {
    if (Error err = checkRaw(r.ResponseFormat->JSONSchema, "the response schema")) return err;
  }
  if (Error err = checkRaw(r.ProviderOptions, "the provider options")) return err;

  std::string out;
  JSONOut w(&out);
  w.BeginObject().Key("model").String(r.Model).Key("messages");
  if (r.Messages.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Message& m : r.Messages) writeMessage(w, m);
    w.EndArray();
  }
  // A zero `MaxTokens` is left out. `Temperature` and `TopP` are optional, so an explicit 0 is
  // still written, giving "temperature":0.
  if (r.MaxTokens != 0) w.Key("max_tokens").Int(r.MaxTokens);
  if (r.Temperature) w.Key("temperature").Double(*r.Temperature);
  if (r.TopP) w.Key("top_p").Double(*r.TopP);
  if (!r.Stop.empty()) {
    w.Key("stop").BeginArray();
    for (const std::string& s : r.Stop) w.String(s);
    w.EndArray();
  }
  if (!r.Tools.empty()) {
    w.Key("tools").BeginArray();
    for (const ToolDef& t : r.Tools) {
      w.BeginObject().Key("name").String(t.Name);
      if (!t.Description.empty()) w.Key("description").String(t.Description);
      if (!t.Parameters.empty()) w.Key("parameters").Raw(t.Parameters);
      if (t.Strict) w.Key("strict").Bool(true);
      if (t.Deferred) w.Key("deferred").Bool(true);
      w.EndObject();
    }
    w.EndArray();
  }
  // "mode" is always written inside tool_choice, and "name" only when set.
  if (r.ToolChoice) {
    w.Key("tool_choice").BeginObject().Key("mode").String(r.ToolChoice->Mode);
    if (!r.ToolChoice->Name.empty()) w.Key("name").String(r.ToolChoice->Name);
    w.EndObject();
  }
  if (r.ResponseFormat) {
    w.Key("response_format").BeginObject().Key("type").String(r.ResponseFormat->Type);
    if (!r.ResponseFormat->JSONSchema.empty()) {
      w.Key("json_schema").Raw(r.ResponseFormat->JSONSchema);
    }
    w.EndObject();
  }
  if (r.Thinking) {
    const llm::Thinking& t = *r.Thinking;
    w.Key("thinking").BeginObject();
    // Each thinking member is written only when set, so a present but default `Thinking` gives
    // "thinking":{}.
    if (t.Disabled) w.Key("disabled").Bool(true);
    if (!t.Effort.empty()) w.Key("effort").String(t.Effort);
    if (t.BudgetTokens != 0) w.Key("budget_tokens").Int(t.BudgetTokens);
    if (t.IncludeOutput) w.Key("include_output").Bool(true);
    w.EndObject();
  }
  if (!r.ProviderOptions.empty()) w.Key("provider_options").Raw(r.ProviderOptions);
  w.EndObject();
  return out;
}

// Each count is written only when non-zero, so `Usage{}` encodes as "{}".
std::string EncodeUsage(const Usage& u) {
  std::string out;
  JSONOut w(&out);
  w.BeginObject();
  auto count = [&w](std::string_view name, int64_t v) {
    if (v != 0) w.Key(name).Int(v);
  };
  count("input_tokens", u.InputTokens);
  count("output_tokens", u.OutputTokens);
  count("reasoning_tokens", u.ReasoningTokens);
  count("cache_read_tokens", u.CacheReadTokens);
  count("cache_write_tokens", u.CacheWriteTokens);
  count("cache_write_1h_tokens", u.CacheWrite1hTokens);
  w.EndObject();
  return out;
}

// Anything other than a JSON object is refused. Each of the six counts is read by its member name.
Result<Usage> DecodeUsage(std::string_view json) {
  Result<Node> n = ParseNode(json);
  if (!n) return Wrap(n.error(), "llm: decode usage");
  if (!n->IsObject()) return New("llm: usage is not a JSON object");
  Usage u;
  u.InputTokens = n->Int("input_tokens");
  u.OutputTokens = n->Int("output_tokens");
  u.ReasoningTokens = n->Int("reasoning_tokens");
  u.CacheReadTokens = n->Int("cache_read_tokens");
  u.CacheWriteTokens = n->Int("cache_write_tokens");
  u.CacheWrite1hTokens = n->Int("cache_write_1h_tokens");
  return u;
}

}  // namespace qv::llm
