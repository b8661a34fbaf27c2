// Chat completions with server-sent events, the protocol of the OpenAI-style services.
//
// Each "data:" event is one chunk of the answer; "[DONE]" ends it. Text and reasoning arrive
// as deltas of the first choice ("content"; "reasoning_content" or "reasoning"), tool calls as
// fragments keyed by their index: the first fragment of a call carries its id and name, the
// rest pieces of the argument text. A chunk with "finish_reason" ends the answer's blocks, and
// the usage comes in a chunk of its own before "[DONE]" (asked for with "include_usage").

#include <map>

#include "internal/base/base64.h"
#include "internal/base/gofmt.h"
#include "internal/llm/protocols.h"
#include "internal/llm/service.h"

namespace qv::llm {
namespace {

// How a service of this family switches reasoning off and limits the answer.
struct Dialect {
  // Each kind picks one member in dialectFor. The comment on each member gives the JSON it writes
  // when reasoning is switched off.
  enum class Off : uint8_t {
    Unsupported,     // no switch; a warning says so
    ThinkingType,    // "thinking": {"type": "disabled"}
    EnableThinking,  // "enable_thinking": false
    Reasoning,       // "reasoning": {"enabled": false}
    EffortNone,      // "reasoning_effort": "none"
  };
  // When this flag is set, openai gets the newer limit name; every other kind keeps "max_tokens".
  bool maxCompletionTokens = false;  // "max_completion_tokens" instead of "max_tokens"
  Off off = Off::ThinkingType;
  bool reasoningObject = false;  // effort and budget go in "reasoning": {…}
  bool thinkingBudget = false;   // a budget goes in "thinking_budget"
};

// Any kind other than openai, qwen, openrouter and ollama keeps the defaults: "max_tokens",
// "thinking": {"type": "disabled"}, and no reasoning object or budget field. This covers "compat",
// "deepseek" and "glm".
Dialect dialectFor(std::string_view kind) {
  Dialect d;
  if (kind == "openai") {
    d.maxCompletionTokens = true;
    d.off = Dialect::Off::Unsupported;
  } else if (kind == "qwen") {
    d.off = Dialect::Off::EnableThinking;
    d.thinkingBudget = true;
  } else if (kind == "openrouter") {
    d.off = Dialect::Off::Reasoning;
    d.reasoningObject = true;
  } else if (kind == "ollama") {
    d.off = Dialect::Off::EffortNone;
  }
  return d;
}

// An image with a URL is sent by reference. Otherwise its bytes go inline as a base64 data URL,
// typed "image/png" when the block names no MIME type. "detail" is written only when it is set.
void writeImagePart(JSONOut& w, const Block& b) {
  std::string url = b.URL;
  if (url.empty()) {
    url = "data:" + (b.MIME.empty() ? std::string("image/png") : b.MIME) + ";base64," +
          Base64Encode(b.Data);
  }
  w.BeginObject().Key("type").String("image_url").Key("image_url").BeginObject();
  w.Key("url").String(url);
  if (!b.Detail.empty()) w.Key("detail").String(b.Detail);
  w.EndObject().EndObject();
}

// A user message from the blocks that are not tool results: a plain string of text, or parts
// when it holds images.
void writeUserContent(JSONOut& w, const std::vector<Block>& blocks) {
  // Only text and image blocks count. When a message holds nothing but tool results, which are
  // already written as tool messages, no user message is written. Text alone becomes one joined
  // string, and any image switches the whole message to a parts array.
  bool images = false;
  bool any = false;
  for (const Block& b : blocks) {
    if (b.Type == BlockType::Image) images = true;
    if (b.Type == BlockType::Image || b.Type == BlockType::Text) any = true;
  }
  if (!any) return;
  w.BeginObject().Key("role").String("user").Key("content");
  if (!images) {
    w.String(JoinText(blocks));
  } else {
    w.BeginArray();
    for (const Block& b : blocks) {
      if (b.Type == BlockType::Text) {
        w.BeginObject().Key("type").String("text").Key("text").String(b.Text).EndObject();
      } else if (b.Type == BlockType::Image) {
        writeImagePart(w, b);
      }
    }
    w.EndArray();
  }
  w.EndObject();
}

// A system message becomes one message with its text joined. A user or tool message first writes
// each ToolResult block as its own "tool" message keyed by ToolUseID, then its remaining text and
// images as one user message. An assistant message carries its text and every ToolUse block as a
// function call.
void writeChatMessages(JSONOut& w, const Request& r, const std::string& provider,
                   std::vector<Warning>* warns) {
  w.Key("messages").BeginArray();
  for (const Message& m : r.Messages) {
    switch (m.Role) {
      case Role::System:
        w.BeginObject().Key("role").String("system").Key("content").String(JoinText(m.Blocks));
        w.EndObject();
        break;
      case Role::User:
      case Role::Tool:
        for (const Block& b : m.Blocks) {
          if (b.Type != BlockType::ToolResult) continue;
          // A tool result's images cannot be sent: only its text goes, and the break keeps it to
          // one warning per result however many images it holds.
          for (const Block& c : b.Content) {
            if (c.Type == BlockType::Image) {
              warns->push_back(droppedWarning(provider, "images in tool results are not sent"));
              break;
            }
          }
          w.BeginObject().Key("role").String("tool").Key("tool_call_id").String(b.ToolUseID);
          w.Key("content").String(allText(b.Content)).EndObject();
        }
        writeUserContent(w, m.Blocks);
        break;
      case Role::Assistant: {
        std::string text = JoinText(m.Blocks);
        bool calls = false;
        for (const Block& b : m.Blocks) calls = calls || b.Type == BlockType::ToolUse;
        w.BeginObject().Key("role").String("assistant").Key("content");
        // When there is no text but there are calls, the content is null. An assistant message
        // with neither sends an empty string.
        if (text.empty() && calls) {
          w.Null();
        } else {
          w.String(text);
        }
        if (calls) {
          w.Key("tool_calls").BeginArray();
          for (const Block& b : m.Blocks) {
            if (b.Type != BlockType::ToolUse) continue;
            w.BeginObject().Key("id").String(b.ID).Key("type").String("function");
            w.Key("function").BeginObject().Key("name").String(b.Name);
            // Empty arguments go out as "{}" so every call carries a JSON object; otherwise the
            // model's text is sent unchanged.
            w.Key("arguments").String(b.Arguments.empty() ? std::string("{}") : b.Arguments);
            w.EndObject().EndObject();
          }
          w.EndArray();
        }
        w.EndObject();
        break;
      }
    }
  }
  w.EndArray();
}

// When Disabled is set, the dialect's off switch is written unless an extra member of the same
// name takes its place; the Unsupported dialect writes nothing and warns. Otherwise, in the
// reasoning-object dialect the effort wins over a budget. IncludeOutput alone writes an empty
// "reasoning": {}.
void writeThinking(JSONOut& w, const Thinking& t, const Dialect& d, const ExtraMembers& x,
                   const std::string& provider, std::vector<Warning>* warns) {
  if (t.Disabled) {
    switch (d.off) {
      case Dialect::Off::Unsupported:
        warns->push_back(droppedWarning(provider, "reasoning cannot be switched off here"));
        break;
      case Dialect::Off::ThinkingType:
        if (!x.Overrides("thinking")) {
          w.Key("thinking").BeginObject().Key("type").String("disabled").EndObject();
        }
        break;
      case Dialect::Off::EnableThinking:
        if (!x.Overrides("enable_thinking")) w.Key("enable_thinking").Bool(false);
        break;
      case Dialect::Off::Reasoning:
        if (!x.Overrides("reasoning")) {
          w.Key("reasoning").BeginObject().Key("enabled").Bool(false).EndObject();
        }
        break;
      case Dialect::Off::EffortNone:
        if (!x.Overrides("reasoning_effort")) w.Key("reasoning_effort").String("none");
        break;
    }
    return;
  }
  if (d.reasoningObject) {
    if ((t.Effort.empty() && t.BudgetTokens == 0 && !t.IncludeOutput) || x.Overrides("reasoning")) {
      return;
    }
    w.Key("reasoning").BeginObject();
    if (!t.Effort.empty()) {
      w.Key("effort").String(t.Effort);
    } else if (t.BudgetTokens > 0) {
      w.Key("max_tokens").Int(t.BudgetTokens);
    }
    w.EndObject();
    return;
  }
  // In the flat dialects the effort goes in "reasoning_effort". A budget is sent only where the
  // dialect has "thinking_budget" (qwen) and is reported as dropped elsewhere.
  if (!t.Effort.empty() && !x.Overrides("reasoning_effort")) {
    w.Key("reasoning_effort").String(t.Effort);
  }
  if (t.BudgetTokens > 0) {
    if (d.thinkingBudget) {
      if (!x.Overrides("thinking_budget")) w.Key("thinking_budget").Int(t.BudgetTokens);
    } else {
      warns->push_back(droppedWarning(provider, "a reasoning budget is not taken here"));
    }
  }
}

// bodyParts checks the request and returns the caller's extra members and one schema text per
// tool, indexed like r.Tools. Each standard member is written only when no extra member replaces
// it, and the extras follow at the end.
Result<std::string> chatBody(const Request& r, const Dialect& d, const std::string& provider,
                             std::vector<Warning>* warns) {
  Result<BodyParts> parts = bodyParts(r);
  if (!parts) return parts.error();
  const ExtraMembers* x = &parts->extra;
  const std::vector<std::string>& schemas = parts->schemas;
  // The response schema is inserted verbatim with Raw further down, so it is checked here before
  // any output is written.
  if (r.ResponseFormat && r.ResponseFormat->Type == ResponseJSONSchema &&
      !ValidJSON(r.ResponseFormat->JSONSchema)) {
    return New("llm: the response schema is not valid JSON");
  }

  std::string out;
  out.reserve(1024);
  JSONOut w(&out);
  w.BeginObject();
  auto want = [&x](std::string_view name) { return !x->Overrides(name); };
  if (want("model")) w.Key("model").String(r.Model);
  if (want("messages")) writeChatMessages(w, r, provider, warns);
  // Streaming is always on, and include_usage makes the service send the final usage chunk that
  // ChatStream reports.
  if (want("stream")) w.Key("stream").Bool(true);
  if (want("stream_options")) {
    w.Key("stream_options").BeginObject().Key("include_usage").Bool(true).EndObject();
  }
  // A MaxTokens of zero sends no cap. For example, MaxTokens 500 for openai becomes
  // "max_completion_tokens": 500.
  if (r.MaxTokens > 0) {
    std::string_view key = d.maxCompletionTokens ? "max_completion_tokens" : "max_tokens";
    if (want(key)) w.Key(key).Int(r.MaxTokens);
  }
  if (r.Temperature && want("temperature")) w.Key("temperature").Double(*r.Temperature);
  if (r.TopP && want("top_p")) w.Key("top_p").Double(*r.TopP);
  if (!r.Stop.empty() && want("stop")) {
    w.Key("stop").BeginArray();
    for (const std::string& s : r.Stop) w.String(s);
    w.EndArray();
  }
  if (!r.Tools.empty() && want("tools")) {
    w.Key("tools").BeginArray();
    for (size_t i = 0; i < r.Tools.size(); ++i) {
      const ToolDef& t = r.Tools[i];
      w.BeginObject().Key("type").String("function").Key("function").BeginObject();
      w.Key("name").String(t.Name);
      if (!t.Description.empty()) w.Key("description").String(t.Description);
      // The schema comes from bodyParts at the same index and is inserted verbatim.
      w.Key("parameters").Raw(schemas[i]);
      if (t.Strict) w.Key("strict").Bool(true);
      w.EndObject().EndObject();
    }
    w.EndArray();
  }
  if (r.ToolChoice && want("tool_choice")) {
    // Naming one tool gives an object that names the function. Any other non-empty mode is sent as
    // a plain string, and an empty mode writes nothing.
    if (r.ToolChoice->Mode == ToolChoiceTool) {
      w.Key("tool_choice").BeginObject().Key("type").String("function");
      w.Key("function").BeginObject().Key("name").String(r.ToolChoice->Name).EndObject();
      w.EndObject();
    } else if (!r.ToolChoice->Mode.empty()) {
      w.Key("tool_choice").String(r.ToolChoice->Mode);
    }
  }
  if (r.ResponseFormat && !r.ResponseFormat->Type.empty() && want("response_format")) {
    w.Key("response_format").BeginObject().Key("type").String(r.ResponseFormat->Type);
    if (r.ResponseFormat->Type == ResponseJSONSchema) {
      w.Key("json_schema").Raw(r.ResponseFormat->JSONSchema);
    }
    w.EndObject();
  }
  if (r.Thinking) writeThinking(w, *r.Thinking, d, *x, provider, warns);
  // The extras go last, after every standard member they did not replace.
  x->WriteInto(w);
  w.EndObject();
  return out;
}

// A normal stop, including a missing reason, counts as tool use once any tool block was started:
// "stop" after a call gives FinishToolUse. Reasons not listed here become FinishOther.
std::string_view chatFinish(std::string_view raw, bool tools) {
  if (raw.empty() || raw == "stop" || raw == "eos" || raw == "end_turn") {
    return tools ? FinishToolUse : FinishEnd;
  }
  if (raw == "length" || raw == "max_tokens") return FinishLength;
  if (raw == "tool_calls" || raw == "function_call") return FinishToolUse;
  if (raw == "content_filter") return FinishSafety;
  if (raw == "error") return FinishError;
  return FinishOther;
}

// The cache-read count comes from prompt_tokens_details.cached_tokens. When that yields 0, it
// falls back to the top-level prompt_cache_hit_tokens.
Usage chatUsage(const Node& u) {
  Usage out;
  out.InputTokens = u.Int("prompt_tokens");
  out.OutputTokens = u.Int("completion_tokens");
  if (const Node* d = u.Get("prompt_tokens_details"); d != nullptr && d->IsObject()) {
    out.CacheReadTokens = d->Int("cached_tokens");
    out.CacheWriteTokens = d->Int("cache_write_tokens");
  }
  if (out.CacheReadTokens == 0) out.CacheReadTokens = u.Int("prompt_cache_hit_tokens");
  if (const Node* d = u.Get("completion_tokens_details"); d != nullptr && d->IsObject()) {
    out.ReasoningTokens = d->Int("reasoning_tokens");
  }
  return out;
}

class ChatStream final : public EventStream {
 public:
  using EventStream::EventStream;

 protected:
  // Empty data is skipped. An "error" member ends the stream as a service error: from an object it
  // takes the message and uses "code" as the status, and from anything else it takes the raw text
  // with status 0. The model is updated from every chunk that names one, and only the first choice
  // is read.
  Error onEvent(std::string_view, std::string_view data) override {
    if (data == "[DONE]") {
      // The finish is mapped from the last finish_reason seen, which is empty when none came.
      complete(std::string(chatFinish(finishRaw_, book_.AnyToolUse())), finishRaw_);
      return nullptr;
    }
    if (data.empty()) return nullptr;
    Result<Node> chunk = ParseNode(data);
    if (!chunk || !chunk->IsObject()) return protocolError("an event is not a JSON object");
    if (const Node* e = chunk->Get("error"); e != nullptr && !e->IsNull()) {
      std::string message = e->IsObject() ? std::string(e->Str("message")) : std::string(e->raw);
      int status = e->IsObject() ? static_cast<int>(e->Int("code")) : 0;
      return serviceError(status, message.empty() ? std::string(e->raw) : message);
    }
    if (std::string_view m = chunk->Str("model"); !m.empty()) model_ = m;
    if (const Node* choices = chunk->Get("choices");
        choices != nullptr && choices->IsArray() && !choices->items.empty()) {
      if (Error err = onChoice(choices->items.front())) return err;
    }
    if (const Node* u = chunk->Get("usage"); u != nullptr && u->IsObject()) {
      reportUsage(chatUsage(*u));
    }
    return nullptr;
  }

  // Without "[DONE]", the answer is accepted only if a finish_reason was seen; otherwise the
  // stream was cut short.
  Error onEnd() override {
    // Some servers end the body after the finishing chunk without "[DONE]".
    if (!sawFinish_) return cutShort();
    complete(std::string(chatFinish(finishRaw_, book_.AnyToolUse())), finishRaw_);
    return nullptr;
  }

 private:
  // "reasoning_content" is preferred over "reasoning", and within one delta reasoning is handed to
  // the book before text. A finish_reason ends every open block and records the reason for the
  // completion.
  Error onChoice(const Node& choice) {
    if (const Node* delta = choice.Get("delta"); delta != nullptr && delta->IsObject()) {
      std::string_view reasoning = delta->Str("reasoning_content");
      if (reasoning.empty()) reasoning = delta->Str("reasoning");
      if (!reasoning.empty()) book_.Flow(BlockType::Reasoning, reasoning);
      if (std::string_view text = delta->Str("content"); !text.empty()) {
        book_.Flow(BlockType::Text, text);
      }
      if (const Node* calls = delta->Get("tool_calls"); calls != nullptr && calls->IsArray()) {
        for (size_t i = 0; i < calls->items.size(); ++i) onToolCall(calls->items[i], i);
      }
    }
    if (std::string_view reason = choice.Str("finish_reason"); !reason.empty()) {
      finishRaw_ = reason;
      sawFinish_ = true;
      book_.EndAll();
    }
    return nullptr;
  }

  // A call's key is its "index", or its position in this chunk's array when the index is missing.
  // A new key ends the running text or reasoning flow and starts a tool block. The id is the
  // service's, or "call_N" with N the number of calls so far, so a third call without an id gets
  // "call_2". Later fragments fill in a missing name while the block is still open, and arguments
  // are always appended as they come.
  void onToolCall(const Node& call, size_t position) {
    int64_t key = call.Int("index", static_cast<int64_t>(position));
    const Node* fn = call.Get("function");
    std::string_view name = fn != nullptr ? fn->Str("name") : std::string_view();
    std::string_view args = fn != nullptr ? fn->Str("arguments") : std::string_view();
    auto it = tools_.find(key);
    if (it == tools_.end()) {
      book_.EndFlow();
      std::string id(call.Str("id"));
      if (id.empty()) id = Cat("call_", tools_.size());
      it = tools_.emplace(key, book_.Start(ToolUseBlock(id, std::string(name), ""))).first;
    } else if (book_.Open(it->second) && book_.At(it->second).Name.empty() && !name.empty()) {
      book_.At(it->second).Name = name;
    }
    book_.AppendArgs(it->second, args);
  }

  std::map<int64_t, int> tools_;  // the service's tool-call index → block index
  // The raw finish_reason of the last chunk that had one, kept for the completion.
  std::string finishRaw_;
  // Lets onEnd tell a finished answer from a cut connection.
  bool sawFinish_ = false;
};

// One class serves every chat-completions kind. Only the dialect differs, and every kind uses
// Bearer authorization.
class ChatCompletions final : public ProviderClient, public ModelLister {
 public:
  ChatCompletions(std::string_view kind, ClientConfig cfg)
      : dialect_(dialectFor(kind)), svc_(std::move(cfg), AuthStyle::Bearer, {}) {}

  std::string Name() const override { return svc_.name(); }

  // A collected answer is built by streaming and gathering the events.
  Result<Response> Chat(const Context& ctx, const Request& req) override {
    return collectStream(*this, ctx, req);
  }

  Result<std::unique_ptr<llm::Stream>> Stream(const Context& ctx, const Request& req) override {
    std::vector<Warning> warns;
    // The body's Result, failed or not, goes to openEventStream together with the warnings
    // gathered while building it.
    Result<std::string> body = chatBody(req, dialect_, svc_.name(), &warns);
    return openEventStream<ChatStream>(svc_, ctx, req, svc_.baseURL() + "/chat/completions",
                                       std::move(body), std::move(warns));
  }

  // Fetches baseURL + "/models", limited to maxListBytes, and expects an object with a "data"
  // array. Entries without an id are skipped, and the display name may be empty.
  Result<std::vector<ModelInfo>> ListModels(const Context& ctx) override {
    Result<std::string> text = svc_.getJSON(ctx, svc_.baseURL() + "/models", maxListBytes);
    if (!text) return text.error();
    Result<Node> n = ParseNode(*text);
    const Node* data = n && n->IsObject() ? n->Get("data") : nullptr;
    if (data == nullptr || !data->IsArray()) {
      return svc_.failure(ErrorKind::Protocol, "the model list is not understood");
    }
    std::vector<ModelInfo> out;
    for (const Node& m : data->items) {
      if (std::string_view id = m.Str("id"); !id.empty()) {
        out.push_back(ModelInfo{std::string(id), std::string(m.Str("name"))});
      }
    }
    return out;
  }

 private:
  Dialect dialect_;
  Service svc_;
};

}  // namespace

Result<std::shared_ptr<ProviderClient>> newChatCompletions(std::string_view kind,
                                                           ClientConfig cfg) {
  return std::shared_ptr<ProviderClient>(std::make_shared<ChatCompletions>(kind, std::move(cfg)));
}

}  // namespace qv::llm
