// generateContent: "/v1beta/models/<model>:streamGenerateContent?alt=sse".
//
// Every event is a whole response object whose first candidate carries the next parts of the
// answer: text, thought text ("thought": true), or a complete function call whose "args" is a
// JSON object (passed on as the bytes the service sent). The last event carries the finish
// reason; usage metadata is repeated as it grows, so the last one counts. The stream has no
// closing marker: the body ends after the finishing event. A part's "thoughtSignature" is kept
// in the provider state of the block it came with and sent back with it.

#include "internal/base/base64.h"
#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/llm/protocols.h"
#include "internal/llm/service.h"

namespace qv::llm {
namespace {

// Caps ListModels at 20 pages of up to 1000 models, so a service that keeps sending page tokens
// cannot make it loop without end.
constexpr int maxGeminiPages = 20;
// Ids this client makes up for calls the service gave none; they are never sent back.
constexpr std::string_view madeUpID = "qv_call_";

// Reads back the {"thought_signature": ...} object that GenerateStream::signature stores. It
// returns empty when there is no state, the data is empty, or it does not parse to an object.
std::string stateSignature(const Block& b) {
  if (!b.State || b.State->Data.empty()) return "";
  Result<Node> d = ParseNode(b.State->Data);
  if (!d || !d->IsObject()) return "";
  return std::string(d->Str("thought_signature"));
}

// Adds a member to the part object still open, so callers must call it before EndObject.
void writeSignature(JSONOut& w, const Block& b) {
  if (std::string sig = stateSignature(b); !sig.empty()) w.Key("thoughtSignature").String(sig);
}

// Sends the bytes inline as Base64 when the block carries data. Otherwise it sends a file
// reference, FileURI first and URL second; the MIME type defaults to image/png.
void writeInline(JSONOut& w, const Block& b) {
  std::string mime = b.MIME.empty() ? std::string("image/png") : b.MIME;
  if (!b.Data.empty()) {
    w.BeginObject().Key("inlineData").BeginObject().Key("mimeType").String(mime);
    w.Key("data").String(Base64Encode(b.Data)).EndObject().EndObject();
  } else {
    w.BeginObject().Key("fileData").BeginObject().Key("mimeType").String(mime);
    w.Key("fileUri").String(b.FileURI.empty() ? b.URL : b.FileURI).EndObject().EndObject();
  }
}

// Whether a block becomes a part: empty texts, thought text without a signature the service
// asked to see again, and tool references do not.
bool sendableToGemini(const Block& b) {
  // Reasoning is sent back only with a signature, so reasoning that arrived without one is dropped
  // from the request.
  switch (b.Type) {
    case BlockType::Text:
      return !b.Text.empty();
    case BlockType::Reasoning:
      return !stateSignature(b).empty();
    case BlockType::ToolReference:
      return false;
    default:
      return true;
  }
}

// Writes one part for a block that sendableToGemini accepted. The ToolReference case writes
// nothing, and warnings go to the caller's list.
void writePart(JSONOut& w, const Block& b, const Request& r, const std::string& provider,
               std::vector<Warning>* warns) {
  switch (b.Type) {
    case BlockType::Text:
      w.BeginObject().Key("text").String(b.Text);
      writeSignature(w, b);
      w.EndObject();
      break;
    case BlockType::Reasoning:
      // Thought text goes back with "thought": true, so it is not read as answer text.
      w.BeginObject().Key("text").String(b.Text).Key("thought").Bool(true);
      writeSignature(w, b);
      w.EndObject();
      break;
    case BlockType::Image:
      writeInline(w, b);
      break;
    case BlockType::ToolUse:
      w.BeginObject().Key("functionCall").BeginObject();
      // Ids this client made up, and empty ones, are left out, so the service only ever sees ids
      // it issued.
      if (!b.ID.starts_with(madeUpID) && !b.ID.empty()) w.Key("id").String(b.ID);
      w.Key("name").String(b.Name).Key("args").Raw(argumentsObject(b.Arguments)).EndObject();
      writeSignature(w, b);
      w.EndObject();
      break;
    case BlockType::ToolResult:
      w.BeginObject().Key("functionResponse").BeginObject();
      if (!b.ToolUseID.starts_with(madeUpID) && !b.ToolUseID.empty()) {
        w.Key("id").String(b.ToolUseID);
      }
      // The result block carries only the call's id, so the function's name is looked up from the
      // earlier messages.
      w.Key("name").String(toolNameFor(r.Messages, b.ToolUseID));
      // The text of the result's content goes under "error" when IsError is set and under "result"
      // otherwise.
      w.Key("response").BeginObject().Key(b.IsError ? "error" : "result");
      w.String(allText(b.Content)).EndObject();
      w.EndObject().EndObject();
      // Images in the result are not sent; the break keeps it to one warning per result block,
      // however many images it holds.
      for (const Block& c : b.Content) {
        if (c.Type == BlockType::Image) {
          warns->push_back(droppedWarning(provider, "images in tool results are not sent"));
          break;
        }
      }
      break;
    case BlockType::ToolReference:
      break;
  }
}

// System messages are joined with blank lines into systemInstruction. All other blocks are grouped
// into turns: consecutive sendable blocks on the same side share one contents entry, even across
// messages. For example, two user messages in a row give one turn with both parts, and an
// assistant tool call followed by its result gives two turns.
void writeContents(JSONOut& w, const Request& r, const std::string& provider,
                   std::vector<Warning>* warns) {
  std::string system;
  for (const Message& m : r.Messages) {
    if (m.Role == Role::System) {
      if (!system.empty()) system += "\n\n";
      system += JoinText(m.Blocks);
    }
  }
  w.Key("contents").BeginArray();
  bool open = false;
  bool openModel = false;
  for (const Message& m : r.Messages) {
    if (m.Role == Role::System) continue;
    bool model = m.Role == Role::Assistant;
    for (const Block& b : m.Blocks) {
      // The warning is given for every tool reference, and sendableToGemini then skips the block.
      if (b.Type == BlockType::ToolReference) {
        warns->push_back(droppedWarning(provider, "tool references are not sent"));
      }
      // Each turn opens lazily, so a message whose blocks are all left out writes nothing.
      if (!sendableToGemini(b)) continue;
      // A change of side closes the open turn before the next part.
      if (open && openModel != model) {
        w.EndArray().EndObject();
        open = false;
      }
      if (!open) {
        w.BeginObject().Key("role").String(model ? "model" : "user").Key("parts").BeginArray();
        open = true;
        openModel = model;
      }
      writePart(w, b, r, provider, warns);
    }
  }
  // Closes the last turn; when nothing was sendable, contents is an empty array.
  if (open) w.EndArray().EndObject();
  w.EndArray();
  // Written only when some system message had text.
  if (!system.empty()) {
    w.Key("systemInstruction").BeginObject().Key("parts").BeginArray();
    w.BeginObject().Key("text").String(system).EndObject().EndArray().EndObject();
  }
}

// bodyParts supplies the tool schemas, indexed like r.Tools, and the extra members. Each member
// the extras override is left out here and written last by WriteInto. It fails when bodyParts
// fails or when a JSON-schema response format lacks a "schema" object.
Result<std::string> generateBody(const Request& r, const std::string& provider,
                                 std::vector<Warning>* warns) {
  Result<BodyParts> parts = bodyParts(r);
  if (!parts) return parts.error();
  const ExtraMembers* x = &parts->extra;
  const std::vector<std::string>& schemas = parts->schemas;
  std::string responseSchema;
  // Only the "schema" member's raw bytes are used, as responseJsonSchema.
  if (r.ResponseFormat && r.ResponseFormat->Type == ResponseJSONSchema) {
    Result<Node> js = ParseNode(r.ResponseFormat->JSONSchema);
    const Node* schema = js && js->IsObject() ? js->Get("schema") : nullptr;
    if (schema == nullptr || !schema->IsObject()) {
      return New("llm: the response schema needs a \"schema\" object");
    }
    responseSchema = schema->raw;
  }
  auto want = [&x](std::string_view name) { return !x->Overrides(name); };

  std::string out;
  out.reserve(1024);
  JSONOut w(&out);
  w.BeginObject();
  if (want("contents")) writeContents(w, r, provider, warns);
  // All declarations go into a single tools entry.
  if (!r.Tools.empty() && want("tools")) {
    w.Key("tools").BeginArray().BeginObject().Key("functionDeclarations").BeginArray();
    for (size_t i = 0; i < r.Tools.size(); ++i) {
      w.BeginObject().Key("name").String(r.Tools[i].Name);
      if (!r.Tools[i].Description.empty()) {
        w.Key("description").String(r.Tools[i].Description);
      }
      // The JSON Schema field takes every keyword of the schema ("additionalProperties"
      // included), which the older OpenAPI-style field refuses.
      w.Key("parametersJsonSchema").Raw(schemas[i]).EndObject();
    }
    w.EndArray().EndObject().EndArray();
  }
  if (r.ToolChoice && !r.ToolChoice->Mode.empty() && want("toolConfig")) {
    const std::string& mode = r.ToolChoice->Mode;
    w.Key("toolConfig").BeginObject().Key("functionCallingConfig").BeginObject();
    // none maps to NONE and auto to AUTO; any other mode, including a named tool, maps to ANY. A
    // named tool also limits allowedFunctionNames to that one name.
    w.Key("mode").String(mode == ToolChoiceNone ? "NONE" : mode == ToolChoiceAuto ? "AUTO" : "ANY");
    if (mode == ToolChoiceTool) {
      w.Key("allowedFunctionNames").BeginArray().String(r.ToolChoice->Name).EndArray();
    }
    w.EndObject().EndObject();
  }
  // generationConfig is written only when some setting is present. A text or empty response format
  // alone does not count.
  bool config = r.MaxTokens > 0 || r.Temperature || r.TopP || !r.Stop.empty() ||
                (r.ResponseFormat && r.ResponseFormat->Type != ResponseText &&
                 !r.ResponseFormat->Type.empty()) ||
                r.Thinking;
  if (config && want("generationConfig")) {
    w.Key("generationConfig").BeginObject();
    if (r.MaxTokens > 0) w.Key("maxOutputTokens").Int(r.MaxTokens);
    if (r.Temperature) w.Key("temperature").Double(*r.Temperature);
    if (r.TopP) w.Key("topP").Double(*r.TopP);
    if (!r.Stop.empty()) {
      w.Key("stopSequences").BeginArray();
      for (const std::string& s : r.Stop) w.String(s);
      w.EndArray();
    }
    if (r.ResponseFormat && (r.ResponseFormat->Type == ResponseJSONObject ||
                             r.ResponseFormat->Type == ResponseJSONSchema)) {
      w.Key("responseMimeType").String("application/json");
      if (!responseSchema.empty()) w.Key("responseJsonSchema").Raw(responseSchema);
    }
    // The precedence is Disabled (budget 0), then a positive budget, then the effort level. For
    // example, a budget of 1024 with an effort set sends only thinkingBudget 1024, and
    // includeThoughts is never sent when thinking is disabled.
    if (r.Thinking) {
      const Thinking& t = *r.Thinking;
      w.Key("thinkingConfig").BeginObject();
      if (t.Disabled) {
        w.Key("thinkingBudget").Int(0);
      } else if (t.BudgetTokens > 0) {
        w.Key("thinkingBudget").Int(t.BudgetTokens);
      } else if (!t.Effort.empty()) {
        w.Key("thinkingLevel").String(t.Effort);
      }
      if (t.IncludeOutput && !t.Disabled) w.Key("includeThoughts").Bool(true);
      w.EndObject();
    }
    w.EndObject();
  }
  // The extras go last, inside the top-level object.
  x->WriteInto(w);
  w.EndObject();
  return out;
}

// STOP, or no reason at all, means tool use when any call was started; the test's STOP with a
// function call gives FinishToolUse. Reasons not listed map to FinishOther.
std::string_view geminiFinish(std::string_view raw, bool tools) {
  if (raw == "STOP" || raw.empty()) return tools ? FinishToolUse : FinishEnd;
  if (raw == "MAX_TOKENS") return FinishLength;
  if (raw == "SAFETY" || raw == "RECITATION" || raw == "BLOCKLIST" || raw == "PROHIBITED_CONTENT" ||
      raw == "SPII" || raw == "IMAGE_SAFETY") {
    return FinishSafety;
  }
  if (raw == "MALFORMED_FUNCTION_CALL" || raw == "UNEXPECTED_TOOL_CALL") return FinishError;
  return FinishOther;
}

class GenerateStream final : public EventStream {
 public:
  using EventStream::EventStream;

 protected:
  Error onEvent(std::string_view, std::string_view data) override {
    // Empty data carries nothing and is skipped.
    if (data.empty()) return nullptr;
    Result<Node> ev = ParseNode(data);
    if (!ev || !ev->IsObject()) return protocolError("an event is not a JSON object");
    // An error object in the stream fails it with the error's code as the status and its message.
    if (const Node* e = ev->Get("error"); e != nullptr && e->IsObject()) {
      return serviceError(static_cast<int>(e->Int("code")), std::string(e->Str("message")));
    }
    // Each non-empty modelVersion replaces the last, so later blocks record the newest model.
    if (std::string_view m = ev->Str("modelVersion"); !m.empty()) model_ = m;
    // A blocked prompt is remembered, and onEnd then finishes with FinishSafety whatever else
    // arrived.
    if (const Node* pf = ev->Get("promptFeedback"); pf != nullptr && pf->IsObject()) {
      if (std::string_view block = pf->Str("blockReason"); !block.empty()) {
        finishRaw_ = block;
        blocked_ = true;
      }
    }
    const Node* cands = ev->Get("candidates");
    // Only the first candidate is read.
    if (cands != nullptr && cands->IsArray() && !cands->items.empty()) {
      const Node& c = cands->items.front();
      if (const Node* content = c.Get("content"); content != nullptr && content->IsObject()) {
        if (const Node* parts = content->Get("parts"); parts != nullptr && parts->IsArray()) {
          for (const Node& p : parts->items) onPart(p);
        }
      }
      // The finishing event closes every open block and records the raw reason for onEnd.
      if (std::string_view reason = c.Str("finishReason"); !reason.empty()) {
        finishRaw_ = reason;
        sawFinish_ = true;
        book_.EndAll();
      }
    }
    // Usage grows with every event; it is reported after the parts it counts.
    if (const Node* u = ev->Get("usageMetadata"); u != nullptr && u->IsObject()) {
      // Output counts include thought tokens: 7 candidate tokens plus 3 thought tokens give
      // OutputTokens 10 with ReasoningTokens 3.
      int64_t thoughts = u->Int("thoughtsTokenCount");
      Usage now;
      now.InputTokens = u->Int("promptTokenCount");
      now.OutputTokens = u->Int("candidatesTokenCount") + thoughts;
      now.ReasoningTokens = thoughts;
      now.CacheReadTokens = u->Int("cachedContentTokenCount");
      reportUsage(now);
    }
    return nullptr;
  }

  // Without a block or a finish reason the body ended early, which cutShort reports as a failure.
  Error onEnd() override {
    if (blocked_) {
      complete(std::string(FinishSafety), finishRaw_);
      return nullptr;
    }
    if (!sawFinish_) return cutShort();
    complete(std::string(geminiFinish(finishRaw_, book_.AnyToolUse())), finishRaw_);
    return nullptr;
  }

 private:
  // A function call ends the flowing block, then opens, fills and closes its own tool-use block at
  // once. Missing ids take madeUpID plus calls_, which counts every call, including calls that
  // carried an id.
  void onPart(const Node& p) {
    int i = -1;
    if (const Node* call = p.Get("functionCall"); call != nullptr && call->IsObject()) {
      book_.EndFlow();
      std::string id(call->Str("id"));
      if (id.empty()) id = Cat(madeUpID, calls_);
      ++calls_;
      i = book_.Start(ToolUseBlock(std::move(id), std::string(call->Str("name")), ""));
      if (const Node* args = call->Get("args"); args != nullptr && args->IsObject()) {
        book_.AppendArgs(i, args->raw);
      }
      signature(i, p);
      book_.End(i);
      return;
    }
    std::string_view text = p.Str("text");
    // The check is on the member's presence, so an empty text part still reaches Flow, as
    // reasoning when "thought" is true.
    if (p.Get("text") != nullptr) {
      i = book_.Flow(p.True("thought") ? BlockType::Reasoning : BlockType::Text, text);
    }
    // A part with only a signature attaches it to the block that is currently flowing.
    if (i < 0 && !p.Str("thoughtSignature").empty()) i = book_.flowIndex();
    signature(i, p);
  }

  // Stores the signature in the {"thought_signature": ...} form that stateSignature reads back,
  // tagged with the provider and model. Nothing is stored when the signature is empty or
  // book_.Open(i) is false.
  void signature(int i, const Node& p) {
    std::string_view sig = p.Str("thoughtSignature");
    if (sig.empty() || !book_.Open(i)) return;
    std::string data;
    JSONOut w(&data);
    w.BeginObject().Key("thought_signature").String(sig).EndObject();
    book_.At(i).State = ProviderState{provider_, model_, std::move(data)};
  }

  // The last finish reason or block reason seen; it is passed on raw with the completion.
  std::string finishRaw_;
  bool sawFinish_ = false;
  bool blocked_ = false;
  int calls_ = 0;
};

// A model id as it goes into the path: without a leading "models/", escaped.
std::string modelPath(std::string_view model) {
  // Strips the 7-character "models/" prefix, so "models/m-1" and "m-1" build the same path.
  if (model.starts_with("models/")) model.remove_prefix(7);
  return percentEscape(model);
}

class Generate final : public ProviderClient, public ModelLister {
 public:
  // The key is sent in the x-goog-api-key header, as the test's protocol table expects.
  explicit Generate(ClientConfig cfg) : svc_(std::move(cfg), AuthStyle::GoogAPIKey, {}) {}

  std::string Name() const override { return svc_.name(); }

  // Built on Stream: collectStream joins the streamed events into one Response.
  Result<Response> Chat(const Context& ctx, const Request& req) override {
    return collectStream(*this, ctx, req);
  }

  Result<std::unique_ptr<llm::Stream>> Stream(const Context& ctx, const Request& req) override {
    std::vector<Warning> warns;
    // The body's Result, error included, goes to openEventStream together with the warnings
    // gathered while writing it.
    Result<std::string> body = generateBody(req, svc_.name(), &warns);
    return openEventStream<GenerateStream>(svc_, ctx, req,
                                           svc_.baseURL() + "/v1beta/models/" +
                                               modelPath(req.Model) +
                                               ":streamGenerateContent?alt=sse",
                                           std::move(body), std::move(warns));
  }

  // Follows nextPageToken until it is empty or maxGeminiPages is reached. The "models/" prefix is
  // stripped, and entries without a name are skipped.
  Result<std::vector<ModelInfo>> ListModels(const Context& ctx) override {
    std::vector<ModelInfo> out;
    std::string token;
    for (int page = 0; page < maxGeminiPages; ++page) {
      std::string url = svc_.baseURL() + "/v1beta/models?pageSize=1000";
      if (!token.empty()) url += "&pageToken=" + percentEscape(token);
      // Each page is read up to maxListBytes.
      Result<std::string> text = svc_.getJSON(ctx, url, maxListBytes);
      if (!text) return text.error();
      Result<Node> n = ParseNode(*text);
      if (!n || !n->IsObject()) {
        return svc_.failure(ErrorKind::Protocol, "the model list is not understood");
      }
      if (const Node* models = n->Get("models"); models != nullptr && models->IsArray()) {
        for (const Node& m : models->items) {
          std::string_view name = m.Str("name");
          if (name.starts_with("models/")) name.remove_prefix(7);
          if (!name.empty()) {
            out.push_back(ModelInfo{std::string(name), std::string(m.Str("displayName"))});
          }
        }
      }
      token = n->Str("nextPageToken");
      if (token.empty()) break;
    }
    return out;
  }

 private:
  Service svc_;
};

}  // namespace

// Construction itself cannot fail here; the Result only matches the other providers' constructors.
Result<std::shared_ptr<ProviderClient>> newGemini(ClientConfig cfg) {
  return std::shared_ptr<ProviderClient>(std::make_shared<Generate>(std::move(cfg)));
}

}  // namespace qv::llm
