// The Messages interface ("/v1/messages") with its typed server-sent events.
//
// The answer arrives as "message_start" (model and input usage), then per content block a
// "content_block_start", its "content_block_delta"s (text, thinking, signature or partial
// JSON of a tool call's input) and a "content_block_stop", then "message_delta" (stop reason
// and output usage) and "message_stop". An "error" event ends the answer with the service's
// failure; "ping" keeps the connection alive. A reasoning block's signature travels in its
// provider state and is sent back with it, as the service requires.

#include <map>

#include "internal/base/base64.h"
#include "internal/base/gofmt.h"
#include "internal/llm/protocols.h"
#include "internal/llm/service.h"

namespace qv::llm {
namespace {

constexpr int64_t defaultMaxTokens = 4096;
constexpr int maxListPages = 20;

void writeCache(JSONOut& w, const std::optional<CacheControl>& c) {
  if (!c) return;
  w.Key("cache_control").BeginObject().Key("type").String("ephemeral");
  if (!c->TTL.empty()) w.Key("ttl").String(c->TTL);
  w.EndObject();
}

void writeImage(JSONOut& w, const Block& b) {
  w.BeginObject().Key("type").String("image").Key("source").BeginObject();
  if (!b.URL.empty() && b.Data.empty()) {
    w.Key("type").String("url").Key("url").String(b.URL);
  } else {
    w.Key("type").String("base64");
    w.Key("media_type").String(b.MIME.empty() ? std::string("image/png") : b.MIME);
    w.Key("data").String(Base64Encode(b.Data));
  }
  w.EndObject();
  writeCache(w, b.Cache);
  w.EndObject();
}

// Whether a block is written at all: empty texts, reasoning without the service's signature and
// tool references are not.
bool sendable(const Block& b) {
  switch (b.Type) {
    case BlockType::Text:
      return !b.Text.empty();
    case BlockType::Reasoning: {
      if (!b.State || b.State->Data.empty()) return false;
      Result<Node> d = ParseNode(b.State->Data);
      return d && d->IsObject() && (!d->Str("signature").empty() || !d->Str("redacted").empty());
    }
    case BlockType::ToolReference:
      return false;
    default:
      return true;
  }
}

// Callers must pass only blocks that passed sendable, or system text. The reasoning case relies on
// sendable having confirmed that the state parses as an object. A tool reference writes nothing.
void writeBlock(JSONOut& w, const Block& b) {
  switch (b.Type) {
    case BlockType::Text:
      w.BeginObject().Key("type").String("text").Key("text").String(b.Text);
      writeCache(w, b.Cache);
      w.EndObject();
      break;
    case BlockType::Reasoning: {
      Result<Node> d = ParseNode(b.State->Data);
      // A redacted value wins over a signature. The block goes out as redacted_thinking carrying
      // the opaque data, and the block's own text is not sent.
      if (std::string_view redacted = d->Str("redacted"); !redacted.empty()) {
        w.BeginObject().Key("type").String("redacted_thinking").Key("data").String(redacted);
      } else {
        w.BeginObject().Key("type").String("thinking").Key("thinking").String(b.Text);
        w.Key("signature").String(d->Str("signature"));
      }
      w.EndObject();
      break;
    }
    case BlockType::Image:
      writeImage(w, b);
      break;
    case BlockType::ToolUse:
      w.BeginObject().Key("type").String("tool_use").Key("id").String(b.ID);
      w.Key("name").String(b.Name).Key("input").Raw(argumentsObject(b.Arguments));
      writeCache(w, b.Cache);
      w.EndObject();
      break;
    case BlockType::ToolResult:
      w.BeginObject().Key("type").String("tool_result").Key("tool_use_id").String(b.ToolUseID);
      w.Key("content").BeginArray();
      // Only non-empty text and images are kept in a tool result's content, and other nested
      // blocks are dropped. The content array is still written when nothing is kept.
      for (const Block& c : b.Content) {
        if (c.Type == BlockType::Text && !c.Text.empty()) {
          w.BeginObject().Key("type").String("text").Key("text").String(c.Text).EndObject();
        } else if (c.Type == BlockType::Image) {
          writeImage(w, c);
        }
      }
      w.EndArray();
      // is_error appears only when it is true, never as false.
      if (b.IsError) w.Key("is_error").Bool(true);
      writeCache(w, b.Cache);
      w.EndObject();
      break;
    case BlockType::ToolReference:
      break;
  }
}

// The conversation as the service wants it: system text apart, "user" and "assistant" turns
// (tool results travel in user turns), neighbours of one role merged.
void writeMessages(JSONOut& w, const Request& r, const std::string& provider,
                   std::vector<Warning>* warns) {
  // The system list and the turns hold pointers into r.Messages, so the request must stay
  // unchanged until the body is written.
  std::vector<const Block*> system;
  struct Turn {
    bool assistant;
    std::vector<const Block*> blocks;
  };
  std::vector<Turn> turns;
  for (const Message& m : r.Messages) {
    if (m.Role == Role::System) {
      for (const Block& b : m.Blocks) {
        if (b.Type == BlockType::Text && !b.Text.empty()) system.push_back(&b);
      }
      continue;
    }
    bool assistant = m.Role == Role::Assistant;
    // A new turn opens only when the role flips between assistant and everything else. For
    // example, user, user, assistant gives two turns, and every non-system, non-assistant role is
    // sent as "user".
    if (turns.empty() || turns.back().assistant != assistant) turns.push_back({assistant, {}});
    for (const Block& b : m.Blocks) {
      if (b.Type == BlockType::ToolReference) {
        // One warning is added per tool-reference block; sendable then rejects the block itself.
        warns->push_back(droppedWarning(provider, "tool references are not sent"));
      }
      if (sendable(b)) turns.back().blocks.push_back(&b);
    }
  }
  if (!system.empty()) {
    w.Key("system").BeginArray();
    for (const Block* b : system) writeBlock(w, *b);
    w.EndArray();
  }
  w.Key("messages").BeginArray();
  for (const Turn& t : turns) {
    // A turn whose blocks were all filtered out by sendable writes no message at all.
    if (t.blocks.empty()) continue;
    w.BeginObject().Key("role").String(t.assistant ? "assistant" : "user");
    w.Key("content").BeginArray();
    for (const Block* b : t.blocks) writeBlock(w, *b);
    w.EndArray().EndObject();
  }
  w.EndArray();
}

Result<std::string> messagesBody(const Request& r, const std::string& provider,
                                 std::vector<Warning>* warns) {
  // bodyParts gives the tool schemas and the caller's extra members. On error the build stops
  // before anything is written.
  Result<BodyParts> parts = bodyParts(r);
  if (!parts) return parts.error();
  const ExtraMembers* x = &parts->extra;
  const std::vector<std::string>& schemas = parts->schemas;
  // A member that the extras override is skipped here, so only the extra's value reaches the body
  // when WriteInto runs at the end.
  auto want = [&x](std::string_view name) { return !x->Overrides(name); };
  std::string out;
  out.reserve(1024);
  JSONOut w(&out);
  w.BeginObject();
  if (want("model")) w.Key("model").String(r.Model);
  // A MaxTokens of 0 or below sends 4096, while 8000 sends 8000.
  if (want("max_tokens")) w.Key("max_tokens").Int(r.MaxTokens > 0 ? r.MaxTokens : defaultMaxTokens);
  if (want("messages")) writeMessages(w, r, provider, warns);
  // Streaming is always requested, because Chat also reads its answer through the stream.
  if (want("stream")) w.Key("stream").Bool(true);
  if (r.Temperature && want("temperature")) w.Key("temperature").Double(*r.Temperature);
  if (r.TopP && want("top_p")) w.Key("top_p").Double(*r.TopP);
  if (!r.Stop.empty() && want("stop_sequences")) {
    w.Key("stop_sequences").BeginArray();
    for (const std::string& s : r.Stop) w.String(s);
    w.EndArray();
  }
  if (!r.Tools.empty() && want("tools")) {
    w.Key("tools").BeginArray();
    for (size_t i = 0; i < r.Tools.size(); ++i) {
      w.BeginObject().Key("name").String(r.Tools[i].Name);
      if (!r.Tools[i].Description.empty()) {
        w.Key("description").String(r.Tools[i].Description);
      }
      // The schemas are indexed like r.Tools, one raw JSON schema per tool, and are written
      // unquoted.
      w.Key("input_schema").Raw(schemas[i]);
      w.EndObject();
    }
    w.EndArray();
  }
  if (r.ToolChoice && !r.ToolChoice->Mode.empty() && want("tool_choice")) {
    const std::string& mode = r.ToolChoice->Mode;
    w.Key("tool_choice").BeginObject();
    // A single-tool choice sends type "tool" with its name, and the required mode becomes "any".
    // Any other mode string is sent unchanged as the type.
    if (mode == ToolChoiceTool) {
      w.Key("type").String("tool").Key("name").String(r.ToolChoice->Name);
    } else {
      w.Key("type").String(mode == ToolChoiceRequired ? std::string_view("any") : mode);
    }
    w.EndObject();
  }
  if (r.Thinking && want("thinking")) {
    // Disabled wins over a budget. With no positive budget, an effort only adds a warning, and
    // with neither, no thinking member is written.
    if (r.Thinking->Disabled) {
      w.Key("thinking").BeginObject().Key("type").String("disabled").EndObject();
    } else if (r.Thinking->BudgetTokens > 0) {
      w.Key("thinking").BeginObject().Key("type").String("enabled");
      w.Key("budget_tokens").Int(r.Thinking->BudgetTokens).EndObject();
    } else if (!r.Thinking->Effort.empty()) {
      warns->push_back(droppedWarning(provider, "a reasoning effort is not taken here"));
    }
  }
  // A non-empty, non-text response format is never written; it only adds a warning.
  if (r.ResponseFormat && r.ResponseFormat->Type != ResponseText &&
      !r.ResponseFormat->Type.empty()) {
    warns->push_back(droppedWarning(provider, "a response format is not taken here"));
  }
  // The extras go last, inside the same top-level object.
  x->WriteInto(w);
  w.EndObject();
  return out;
}

// An empty reason, meaning no message_delta carried one, counts as a normal end. Unknown reasons
// map to FinishOther, while the caller still passes the raw reason along.
std::string_view normalFinish(std::string_view raw) {
  if (raw == "end_turn" || raw == "stop_sequence" || raw.empty()) return FinishEnd;
  if (raw == "tool_use") return FinishToolUse;
  if (raw == "max_tokens" || raw == "model_context_window_exceeded") return FinishLength;
  if (raw == "refusal") return FinishSafety;
  return FinishOther;
}

// Turns the error event's type into a status number. An unknown or empty type gives 0.
int errorStatus(std::string_view type) {
  static const std::map<std::string_view, int> statuses = {
      {"invalid_request_error", 400}, {"authentication_error", 401},
      {"billing_error", 402},         {"permission_error", 403},
      {"not_found_error", 404},       {"request_too_large", 413},
      {"rate_limit_error", 429},      {"api_error", 500},
      {"timeout_error", 504},         {"overloaded_error", 529}};
  auto it = statuses.find(type);
  return it == statuses.end() ? 0 : it->second;
}

// Feeds the typed events into the stream's block book and usage reports. blocks_ maps each service
// block index to the book's index, so deltas and stops for an index that was never started are
// ignored.
class MessagesStream final : public EventStream {
 public:
  using EventStream::EventStream;

 protected:
  Error onEvent(std::string_view name, std::string_view data) override {
    if (data.empty()) return nullptr;
    Result<Node> ev = ParseNode(data);
    if (!ev || !ev->IsObject()) return protocolError("an event is not a JSON object");
    // The event-line name wins, and the JSON type member is used only when the event had no name.
    std::string_view type = name.empty() ? ev->Str("type") : name;
    if (type == "ping") return nullptr;
    if (type == "message_start") {
      if (const Node* m = ev->Get("message"); m != nullptr && m->IsObject()) {
        if (std::string_view model = m->Str("model"); !model.empty()) model_ = model;
        if (const Node* u = m->Get("usage"); u != nullptr) takeUsage(*u);
      }
    } else if (type == "content_block_start") {
      onBlockStart(*ev);
    } else if (type == "content_block_delta") {
      onDelta(*ev);
    } else if (type == "content_block_stop") {
      auto it = blocks_.find(ev->Int("index", -1));
      if (it != blocks_.end()) book_.End(it->second);
    } else if (type == "message_delta") {
      if (const Node* d = ev->Get("delta"); d != nullptr && d->IsObject()) {
        if (std::string_view r = d->Str("stop_reason"); !r.empty()) stopReason_ = r;
      }
      if (const Node* u = ev->Get("usage"); u != nullptr) takeUsage(*u);
    } else if (type == "message_stop") {
      // The finish comes from the last stop reason seen; with none seen, the empty string maps to
      // FinishEnd.
      complete(std::string(normalFinish(stopReason_)), stopReason_);
    } else if (type == "error") {
      const Node* e = ev->Get("error");
      std::string_view kind = e != nullptr ? e->Str("type") : std::string_view();
      std::string_view message = e != nullptr ? e->Str("message") : std::string_view();
      // With no error object, both kind and message are empty, giving status 0 and an empty text.
      // A missing message falls back to the type.
      return serviceError(errorStatus(kind), std::string(message.empty() ? kind : message));
    } else {
      // Unknown event types are passed through raw as provider events instead of failing the
      // stream.
      Event p;
      p.Type = EventType::ProviderEvent;
      p.Name = std::string(type);
      p.Raw = std::string(ev->raw);
      push(std::move(p));
    }
    return nullptr;
  }

  Error onEnd() override { return cutShort(); }

 private:
  void onBlockStart(const Node& ev) {
    const Node* cb = ev.Get("content_block");
    if (cb == nullptr || !cb->IsObject()) return;
    // A missing index reads as -1 and is still recorded, so later events with no index reach this
    // block.
    int64_t index = ev.Int("index", -1);
    std::string_view type = cb->Str("type");
    int i = -1;
    if (type == "text") {
      i = book_.Start(TextBlock(""));
      book_.AppendText(i, cb->Str("text"));
    } else if (type == "thinking") {
      i = book_.Start(ReasoningBlock(""));
      book_.AppendText(i, cb->Str("thinking"));
      // A later signature_delta replaces this state as a whole.
      if (std::string_view sig = cb->Str("signature"); !sig.empty()) setState(i, "signature", sig);
    } else if (type == "redacted_thinking") {
      i = book_.Start(ReasoningBlock(""));
      // The data is kept under "redacted", so writeBlock can send it back as redacted_thinking.
      setState(i, "redacted", cb->Str("data"));
    } else if (type == "tool_use") {
      i = book_.Start(ToolUseBlock(std::string(cb->Str("id")), std::string(cb->Str("name")), ""));
      // The start may carry the whole input already (it is "{}" when deltas follow).
      if (const Node* in = cb->Get("input");
          in != nullptr && in->IsObject() && !in->members.empty()) {
        book_.AppendArgs(i, in->raw);
      }
    } else {
      Event p;
      p.Type = EventType::ProviderEvent;
      p.Name = "content_block_start";
      p.Raw = std::string(ev.raw);
      push(std::move(p));
      return;
    }
    // A repeated index replaces the earlier mapping.
    blocks_[index] = i;
  }

  void onDelta(const Node& ev) {
    auto it = blocks_.find(ev.Int("index", -1));
    const Node* d = ev.Get("delta");
    // Deltas with an unknown index, no delta object or an unknown delta type change nothing.
    if (it == blocks_.end() || d == nullptr || !d->IsObject()) return;
    std::string_view type = d->Str("type");
    if (type == "text_delta") {
      book_.AppendText(it->second, d->Str("text"));
    } else if (type == "thinking_delta") {
      book_.AppendText(it->second, d->Str("thinking"));
    } else if (type == "signature_delta") {
      setState(it->second, "signature", d->Str("signature"));
    } else if (type == "input_json_delta") {
      book_.AppendArgs(it->second, d->Str("partial_json"));
    }
  }

  // Each call stores a one-member object, replacing any earlier state of the block, and blocks no
  // longer open are left alone. The state records the model taken from message_start, if one
  // arrived before this call.
  void setState(int i, std::string_view key, std::string_view value) {
    if (!book_.Open(i)) return;
    std::string data;
    JSONOut w(&data);
    w.BeginObject().Key(key).String(value).EndObject();
    book_.At(i).State = ProviderState{provider_, model_, std::move(data)};
  }

  // Only members that are present replace the stored counts, so message_start's input and
  // message_delta's output combine. Every call reports a full snapshot.
  void takeUsage(const Node& u) {
    if (!u.IsObject()) return;
    if (u.Get("input_tokens") != nullptr) input_ = u.Int("input_tokens");
    if (u.Get("cache_creation_input_tokens") != nullptr) {
      cacheWrite_ = u.Int("cache_creation_input_tokens");
    }
    if (u.Get("cache_read_input_tokens") != nullptr) cacheRead_ = u.Int("cache_read_input_tokens");
    if (const Node* c = u.Get("cache_creation"); c != nullptr && c->IsObject()) {
      cacheWrite1h_ = c->Int("ephemeral_1h_input_tokens");
    }
    if (u.Get("output_tokens") != nullptr) output_ = u.Int("output_tokens");
    Usage now;
    // Input counts uncached, cache-written and cache-read tokens together. For example, 100 + 5 +
    // 20 gives 125.
    now.InputTokens = input_ + cacheWrite_ + cacheRead_;
    now.OutputTokens = output_;
    now.CacheReadTokens = cacheRead_;
    now.CacheWriteTokens = cacheWrite_;
    now.CacheWrite1hTokens = cacheWrite1h_;
    reportUsage(now);
  }

  std::map<int64_t, int> blocks_;  // the service's block index → ours
  std::string stopReason_;
  // Running counts kept across events, from which each usage snapshot is rebuilt.
  int64_t input_ = 0, output_ = 0, cacheRead_ = 0, cacheWrite_ = 0, cacheWrite1h_ = 0;
};

class Messages final : public ProviderClient, public ModelLister {
 public:
  // Authenticates through the x-api-key header and sends a fixed version header with every
  // request.
  explicit Messages(ClientConfig cfg)
      : svc_(std::move(cfg), AuthStyle::XAPIKey, {{"anthropic-version", "2023-06-01"}}) {}

  std::string Name() const override { return svc_.name(); }

  Result<Response> Chat(const Context& ctx, const Request& req) override {
    // Chat collects the same stream that Stream opens, so both share MessagesStream.
    return collectStream(*this, ctx, req);
  }

  Result<std::unique_ptr<llm::Stream>> Stream(const Context& ctx, const Request& req) override {
    std::vector<Warning> warns;
    // A body-building error is not returned here; it is handed to openEventStream together with
    // the warnings.
    Result<std::string> body = messagesBody(req, svc_.name(), &warns);
    return openEventStream<MessagesStream>(svc_, ctx, req, svc_.baseURL() + "/v1/messages",
                                           std::move(body), std::move(warns));
  }

  Result<std::vector<ModelInfo>> ListModels(const Context& ctx) override {
    std::vector<ModelInfo> out;
    std::string after;
    // The listing pages with after_id set to the previous page's last_id. It stops when has_more
    // is false, last_id is empty or 20 pages are read, and returns what it gathered.
    for (int page = 0; page < maxListPages; ++page) {
      std::string url = svc_.baseURL() + "/v1/models?limit=1000";
      if (!after.empty()) url += "&after_id=" + percentEscape(after);
      Result<std::string> text = svc_.getJSON(ctx, url, maxListBytes);
      if (!text) return text.error();
      Result<Node> n = ParseNode(*text);
      const Node* data = n && n->IsObject() ? n->Get("data") : nullptr;
      if (data == nullptr || !data->IsArray()) {
        return svc_.failure(ErrorKind::Protocol, "the model list is not understood");
      }
      for (const Node& m : data->items) {
        // Entries without an id are skipped, and an absent display name becomes empty.
        if (std::string_view id = m.Str("id"); !id.empty()) {
          out.push_back(ModelInfo{std::string(id), std::string(m.Str("display_name"))});
        }
      }
      after = n->Str("last_id");
      if (!n->True("has_more") || after.empty()) break;
    }
    return out;
  }

 private:
  Service svc_;
};

}  // namespace

// Wraps the client as a shared ProviderClient, and cfg is moved in.
Result<std::shared_ptr<ProviderClient>> newAnthropic(ClientConfig cfg) {
  return std::shared_ptr<ProviderClient>(std::make_shared<Messages>(std::move(cfg)));
}

}  // namespace qv::llm
