// Recording and replay of model calls through the run's journal writer.

#include "internal/agentcore/journal_provider.h"

#include "internal/agentcore/journal_writer.h"
#include "internal/base/gofmt.h"
#include "internal/llm/json_text.h"
#include "internal/llm/wire.h"
#include "internal/security/digest.h"

namespace qv::agentcore {

using llm::EventType;
using llm::JSONOut;
using llm::Node;

namespace {

// Maps each event type to the tag it carries in an event record; decodeEvent dispatches on the
// same strings, so a new tag must be added to both.
std::string_view eventTypeText(EventType t) {
  switch (t) {
    case EventType::TextDelta:
      return "text_delta";
    case EventType::ReasoningDelta:
      return "reasoning_delta";
    case EventType::ToolUseDelta:
      return "tool_use_delta";
    case EventType::BlockStart:
      return "block_start";
    case EventType::BlockEnd:
      return "block_end";
    case EventType::Usage:
      return "usage";
    case EventType::Warning:
      return "warning";
    case EventType::ProviderEvent:
      return "provider_event";
    case EventType::Done:
      return "done";
  }
  // Reached only for a value outside the listed enumerators, and the empty result is how
  // encodeEvent detects and rejects such an event.
  return "";
}

// The provider member is written only when non-empty, while code and message are always written;
// warningFrom reads the three members back by the same names.
void writeWarning(JSONOut& w, const llm::Warning& warn) {
  w.BeginObject().Key("code").String(warn.Code);
  if (!warn.Provider.empty()) w.Key("provider").String(warn.Provider);
  w.Key("message").String(warn.Message).EndObject();
}

llm::Warning warningFrom(const Node& n) {
  return llm::Warning{std::string(n.Str("code")), std::string(n.Str("provider")),
                      std::string(n.Str("message"))};
}

// An absent block is an error here, so a block start event can never be written without its block;
// the block end case checks presence itself before calling.
Result<std::string> encodeBlock(const std::optional<llm::Block>& b) {
  if (!b) return New("runjournal: block is nil");
  Result<std::string> enc = llm::EncodeBlock(*b);
  if (!enc) return Errorf("runjournal: encode block: %w", enc.error());
  return enc;
}

// A missing member (null pointer) and a JSON null both fail, and `where` names the event kind in
// the message; the block is decoded from the member's raw JSON text.
Result<llm::Block> decodeBlock(const Node* n, std::string_view where) {
  if (n == nullptr || n->IsNull()) return New(Cat("runjournal: ", where, " without block"));
  Result<llm::Block> b = llm::DecodeBlock(n->raw);
  if (!b) return Errorf("runjournal: decode %s block: %w", where, b.error());
  return b;
}

// A stream answered from the journal.
class replayStream final : public llm::Stream {
 public:
  // A non-null `err` makes a stream that fails on every Next; newReplayStream uses this to defer a
  // decoding failure.
  replayStream(Context ctx, std::vector<llm::Event> events, Error err)
      : ctx_(std::move(ctx)), events_(std::move(events)), err_(std::move(err)) {}
  // The order of checks matters: after Close it only reports end of stream, then a cancelled
  // context stops the replay, then a stored error is returned on every call and not just the
  // first, and only then are events handed out in order until end of stream.
  Result<llm::Event> Next() override {
    if (closed_) return Error(llm::ErrEndOfStream);
    if (Error err = ctx_.Err()) return err;
    if (err_) return err_;
    if (pos_ < events_.size()) return events_[pos_++];
    return Error(llm::ErrEndOfStream);
  }
  // Closing only marks the stream; there is no inner stream or other resource to release.
  Error Close() override {
    closed_ = true;
    return nullptr;
  }

 private:
  Context ctx_;
  std::vector<llm::Event> events_;
  Error err_;
  // Index of the next event to return.
  size_t pos_ = 0;
  bool closed_ = false;
};

// A live stream whose events are buffered and recorded once the done event has passed.
class journalStream final : public llm::Stream {
 public:
  // The writer is shared so the stream can record after the provider call that created it has
  // returned; `key` becomes the record's request key.
  journalStream(std::unique_ptr<llm::Stream> inner, std::shared_ptr<runWriter> writer,
                std::string key)
      : inner_(std::move(inner)), writer_(std::move(writer)), key_(std::move(key)) {}

  // Errors from the inner stream pass through without being buffered. Once done has been seen,
  // later events still reach the caller but are never recorded.
  Result<llm::Event> Next() override {
    Result<llm::Event> e = inner_->Next();
    if (!e) return e;
    if (done_) return e;
    // The done event is buffered before the record is built, so the recorded events end with done
    // as checkReplayDone requires. The index is taken here, when done arrives, not when the stream
    // opened. A stream closed or failed before done records nothing.
    if (e->Type == EventType::Done) {
      done_ = true;
      buffer(*e);
      // After a buffering failure the writer has already been failed, so no partial record is
      // written.
      if (!stop_) {
        llmRecord rec;
        rec.Index = writer_->nextLLMIndex();
        rec.RequestKey = key_;
        rec.Events = std::move(events_);
        writer_->recordLLM(std::move(rec));
      }
      return e;
    }
    buffer(*e);
    return e;
  }

  // Idempotent: a second Close returns no error without closing the inner stream again. Closing
  // never records anything.
  Error Close() override {
    if (closed_) return nullptr;
    closed_ = true;
    return inner_->Close();
  }

 private:
  // Any failure, whether encoding or size, stops buffering for the rest of the stream, drops what
  // was buffered and fails the writer once; the live call itself goes on, since Next still returns
  // the event.
  void buffer(const llm::Event& e) {
    if (stop_) return;
    Result<std::string> rec = encodeEvent(e);
    Error err;
    if (!rec) {
      err = rec.error();
    } else if (size_ + static_cast<int64_t>(rec->size()) > modelEventBufferLimit) {
      err = New("runjournal: model event buffer exceeds the line limit");
    }
    if (err) {
      stop_ = true;
      events_.clear();
      writer_->fail(err);
      return;
    }
    size_ += static_cast<int64_t>(rec->size());
    events_.push_back(std::move(*rec));
  }

  std::unique_ptr<llm::Stream> inner_;
  std::shared_ptr<runWriter> writer_;
  std::string key_;
  std::vector<std::string> events_;
  // Total serialised bytes of the buffered events.
  int64_t size_ = 0;
  // Set on the first buffering failure; from then on buffer ignores every event.
  bool stop_ = false;
  // Set when the done event has passed, after which nothing more is buffered or recorded.
  bool done_ = false;
  bool closed_ = false;
};

}  // namespace

// Events and responses ---------------------------------------------------------------------------

Result<std::string> encodeEvent(const llm::Event& e) {
  // The type is checked before anything is written, so an unknown type yields only an error.
  std::string out;
  JSONOut w(&out);
  std::string_view type = eventTypeText(e.Type);
  if (type.empty()) {
    return New(Cat("runjournal: encode unknown stream event ", static_cast<int>(e.Type)));
  }
  w.BeginObject().Key("type").String(type);
  // The index is written only when it is non-zero, and only for delta and block events; usage,
  // warning, provider and done records never carry one.
  auto index = [&] {
    if (e.Index != 0) w.Key("index").Int(e.Index);
  };
  switch (e.Type) {
    case EventType::TextDelta:
    case EventType::ReasoningDelta:
      index();
      if (!e.Text.empty()) w.Key("text").String(e.Text);
      break;
    case EventType::ToolUseDelta:
      index();
      if (!e.Arguments.empty()) w.Key("arguments").String(e.Arguments);
      break;
    // The block is required here; its encoding failure discards the partly written output.
    case EventType::BlockStart: {
      Result<std::string> b = encodeBlock(e.Block);
      if (!b) return b.error();
      index();
      w.Key("block").Raw(*b);
      break;
    }
    // A block end may carry its block or not, and decodeEvent accepts both forms.
    case EventType::BlockEnd:
      index();
      if (e.Block) {
        Result<std::string> b = encodeBlock(e.Block);
        if (!b) return b.error();
        w.Key("block").Raw(*b);
      }
      break;
    case EventType::Usage:
      w.Key("usage").Raw(llm::EncodeUsage(e.Usage));
      break;
    case EventType::Warning:
      w.Key("warning");
      writeWarning(w, e.Warning);
      break;
    // The raw payload is inserted unquoted, so it is validated first; invalid text would break the
    // record's JSON.
    case EventType::ProviderEvent:
      if (!e.Raw.empty() && !llm::ValidJSON(e.Raw)) {
        return New("runjournal: provider event raw is not valid JSON");
      }
      if (!e.Name.empty()) w.Key("name").String(e.Name);
      if (!e.Raw.empty()) w.Key("raw").Raw(e.Raw);
      break;
    // All four members are always written, even when empty, under the capitalised names
    // decodeEvent reads.
    case EventType::Done:
      w.Key("done").BeginObject();
      w.Key("FinishReason").String(e.Done.FinishReason);
      w.Key("FinishReasonRaw").String(e.Done.FinishReasonRaw);
      w.Key("Provider").String(e.Done.Provider).Key("Model").String(e.Done.Model);
      w.EndObject();
      break;
  }
  w.EndObject();
  return out;
}

// The index is read for every type, whether or not the encoder wrote one. A missing type tag falls
// through to the unknown-type error, as does any tag not listed below.
Result<llm::Event> decodeEvent(std::string_view json) {
  Result<Node> n = llm::ParseNode(json);
  if (!n) return n.error();
  if (!n->IsObject()) return New("runjournal: event record is not an object");
  std::string_view type = n->Str("type");
  llm::Event e;
  e.Index = static_cast<int>(n->Int("index"));
  // The done, usage and warning types each require their payload member and fail without it.
  if (type == "done") {
    const Node* d = n->Get("done");
    if (d == nullptr || d->IsNull()) return New("runjournal: done event without done");
    e.Type = EventType::Done;
    e.Done = llm::Done{std::string(d->Str("FinishReason")), std::string(d->Str("FinishReasonRaw")),
                       std::string(d->Str("Provider")), std::string(d->Str("Model"))};
  } else if (type == "usage") {
    const Node* u = n->Get("usage");
    if (u == nullptr || u->IsNull()) return New("runjournal: usage event without usage");
    Result<llm::Usage> usage = llm::DecodeUsage(u->raw);
    if (!usage) return usage.error();
    e.Type = EventType::Usage;
    e.Usage = *usage;
  } else if (type == "warning") {
    const Node* warn = n->Get("warning");
    if (warn == nullptr || warn->IsNull()) return New("runjournal: warning event without warning");
    e.Type = EventType::Warning;
    e.Warning = warningFrom(*warn);
  } else if (type == "block_end") {
    e.Type = EventType::BlockEnd;
    if (const Node* b = n->Get("block"); b != nullptr && !b->IsNull()) {
      Result<llm::Block> block = decodeBlock(b, "block end");
      if (!block) return block.error();
      e.Block = std::move(*block);
    }
  } else if (type == "text_delta" || type == "reasoning_delta") {
    e.Type = type == "text_delta" ? EventType::TextDelta : EventType::ReasoningDelta;
    e.Text = std::string(n->Str("text"));
  } else if (type == "block_start") {
    Result<llm::Block> block = decodeBlock(n->Get("block"), "block start");
    if (!block) return block.error();
    e.Type = EventType::BlockStart;
    e.Block = std::move(*block);
  } else if (type == "provider_event") {
    e.Type = EventType::ProviderEvent;
    e.Name = std::string(n->Str("name"));
    // The payload is kept as the member's raw JSON text.
    if (const Node* raw = n->Get("raw"); raw != nullptr) e.Raw = std::string(raw->raw);
  } else if (type == "tool_use_delta") {
    e.Type = EventType::ToolUseDelta;
    e.Arguments = std::string(n->Str("arguments"));
  } else {
    return New(Cat("runjournal: unknown stream event type ", Quote(type)));
  }
  return e;
}

// Blocks, usage and finish_reason are always written; model, provider, finish_reason_raw, warnings
// and raw only when non-empty. The raw text is validated first because it is inserted unquoted.
Result<std::string> encodeResponse(const llm::Response& r) {
  Result<std::string> blocks = llm::EncodeBlocks(r.Blocks);
  if (!blocks) return Errorf("runjournal: encode response blocks: %w", blocks.error());
  if (!r.Raw.empty() && !llm::ValidJSON(r.Raw)) {
    return New("runjournal: response raw is not valid JSON");
  }
  std::string out;
  JSONOut w(&out);
  w.BeginObject().Key("blocks").Raw(*blocks).Key("usage").Raw(llm::EncodeUsage(r.Usage));
  if (!r.Model.empty()) w.Key("model").String(r.Model);
  if (!r.Provider.empty()) w.Key("provider").String(r.Provider);
  w.Key("finish_reason").String(r.FinishReason);
  if (!r.FinishReasonRaw.empty()) w.Key("finish_reason_raw").String(r.FinishReasonRaw);
  if (!r.Warnings.empty()) {
    w.Key("warnings").BeginArray();
    for (const llm::Warning& warn : r.Warnings) writeWarning(w, warn);
    w.EndArray();
  }
  if (!r.Raw.empty()) w.Key("raw").Raw(r.Raw);
  w.EndObject();
  return out;
}

// Every member is optional: a missing or null blocks or usage member leaves the default, and
// warnings are read only when the member is an array.
Result<llm::Response> decodeResponse(std::string_view json) {
  Result<Node> n = llm::ParseNode(json);
  if (!n) return n.error();
  if (!n->IsObject()) return New("runjournal: response record is not an object");
  llm::Response r;
  if (const Node* b = n->Get("blocks"); b != nullptr && !b->IsNull()) {
    Result<std::vector<llm::Block>> blocks = llm::DecodeBlocks(b->raw);
    if (!blocks) return Errorf("runjournal: decode response blocks: %w", blocks.error());
    r.Blocks = std::move(*blocks);
  }
  if (const Node* u = n->Get("usage"); u != nullptr && !u->IsNull()) {
    Result<llm::Usage> usage = llm::DecodeUsage(u->raw);
    if (!usage) return usage.error();
    r.Usage = *usage;
  }
  r.Model = std::string(n->Str("model"));
  r.Provider = std::string(n->Str("provider"));
  r.FinishReason = std::string(n->Str("finish_reason"));
  r.FinishReasonRaw = std::string(n->Str("finish_reason_raw"));
  if (const Node* ws = n->Get("warnings"); ws != nullptr && ws->IsArray()) {
    for (const Node& warn : ws->items) r.Warnings.push_back(warningFrom(warn));
  }
  if (const Node* raw = n->Get("raw"); raw != nullptr && !raw->IsNull()) {
    r.Raw = std::string(raw->raw);
  }
  return r;
}

// Rebuilds a stream from a whole response: a start and end pair per block, both carrying the block
// and its position, then the warnings, the usage and one done. Two blocks and one warning give
// seven events: start 0, end 0, start 1, end 1, warning, usage, done.
std::vector<llm::Event> responseEvents(const llm::Response& r) {
  std::vector<llm::Event> out;
  for (size_t i = 0; i < r.Blocks.size(); ++i) {
    llm::Event start;
    start.Type = EventType::BlockStart;
    start.Index = static_cast<int>(i);
    start.Block = r.Blocks[i];
    llm::Event end = start;
    end.Type = EventType::BlockEnd;
    out.push_back(std::move(start));
    out.push_back(std::move(end));
  }
  for (const llm::Warning& warn : r.Warnings) {
    llm::Event e;
    e.Type = EventType::Warning;
    e.Warning = warn;
    out.push_back(std::move(e));
  }
  llm::Event usage;
  usage.Type = EventType::Usage;
  usage.Usage = r.Usage;
  out.push_back(std::move(usage));
  llm::Event done;
  done.Type = EventType::Done;
  done.Done = llm::Done{r.FinishReason, r.FinishReasonRaw, r.Provider, r.Model};
  out.push_back(std::move(done));
  return out;
}

// An empty list has no done events, so back() is never reached. [done, text] fails as continuing
// after done; [text, done, done] ends with done but counts 2, so it fails the count check.
Error checkReplayDone(const std::vector<llm::Event>& events) {
  int done = 0;
  for (const llm::Event& e : events) done += e.Type == EventType::Done;
  if (done > 0 && events.back().Type != EventType::Done) {
    return New("runjournal: replay stream continues after done");
  }
  if (done != 1) return Errorf("runjournal: replay stream has %d done events, want 1", done);
  return nullptr;
}

// A response member wins when both it and events are present; an event that fails to decode is
// reported with its position.
Result<std::vector<llm::Event>> replayEvents(const llmRecord& rec) {
  std::vector<llm::Event> events;
  if (!rec.Response.empty()) {
    Result<llm::Response> r = decodeResponse(rec.Response);
    if (!r) return r.error();
    events = responseEvents(*r);
  } else if (rec.Events.empty()) {
    return New("runjournal: model record has no events or response");
  } else {
    for (size_t i = 0; i < rec.Events.size(); ++i) {
      Result<llm::Event> e = decodeEvent(rec.Events[i]);
      if (!e) return Errorf("runjournal: replay event %d: %w", static_cast<int>(i), e.error());
      events.push_back(std::move(*e));
    }
  }
  if (Error err = checkReplayDone(events)) return err;
  return events;
}

// A decoding failure is not returned here; it comes out of the stream's first Next.
std::unique_ptr<llm::Stream> newReplayStream(const Context& ctx, const llmRecord& rec) {
  Result<std::vector<llm::Event>> events = replayEvents(rec);
  if (!events)
    return std::make_unique<replayStream>(ctx, std::vector<llm::Event>{}, events.error());
  return std::make_unique<replayStream>(ctx, std::move(*events), nullptr);
}

// Fails at once instead, so the caller can stop the restore before handing out a stream.
Result<std::unique_ptr<llm::Stream>> newReplayStreamChecked(const Context& ctx,
                                                            const llmRecord& rec) {
  Result<std::vector<llm::Event>> events = replayEvents(rec);
  if (!events) return events.error();
  return std::unique_ptr<llm::Stream>(
      std::make_unique<replayStream>(ctx, std::move(*events), nullptr));
}

// A response record is decoded directly. An event record is replayed through a stream and
// collected, so a decoding failure comes back from Collect.
Result<llm::Response> replayResponse(const Context& ctx, const llmRecord& rec) {
  if (!rec.Response.empty()) return decodeResponse(rec.Response);
  std::unique_ptr<llm::Stream> s = newReplayStream(ctx, rec);
  return llm::Collect(*s);
}

// The request is encoded, canonicalised and hashed to hex SHA-256; requests equal in canonical
// form get the same key.
Result<std::string> requestKey(const llm::Request& req) {
  Result<std::string> enc = llm::EncodeRequest(req);
  if (!enc) return Errorf("runjournal: encode request: %w", enc.error());
  Result<std::string> canonical = canonicalRequest(*enc);
  if (!canonical) return canonical.error();
  return security::sha256Hex(*canonical);
}

// The provider -----------------------------------------------------------------------------------

namespace {

// A model call of a journalled run: its request key and, while the run replays, the recorded
// step that answers it.
struct journalCall {
  // The request key, moved into the record if the call goes live.
  std::string key;
  // Empty when no recorded step answers the call, which then goes to the real provider.
  std::optional<llmRecord> recorded;
};

// The key and the replay decision; a failure fails the call (the key's failure breaks the
// writer, a replay failure stops the restore).
Result<journalCall> beginCall(runWriter& w, const llm::Request& req) {
  Result<std::string> key = requestKey(req);
  if (!key) {
    w.fail(key.error());
    return key.error();
  }
  Result<std::optional<llmRecord>> rec = w.nextLLM(*key);
  if (!rec) {
    w.abortRestore(rec.error());
    return rec.error();
  }
  // The writer is told whether this call was answered from the journal.
  w.setLastLLMReplayed(rec->has_value());
  return journalCall{std::move(*key), std::move(*rec)};
}

}  // namespace

// Without a writer in the context the call passes straight through and nothing is recorded.
Result<llm::Response> journalProvider::Chat(const Context& ctx, const llm::Request& req) {
  std::shared_ptr<runWriter> w = runFrom(ctx);
  if (!w) return inner_->Chat(ctx, req);
  Result<journalCall> call = beginCall(*w, req);
  if (!call) return call.error();
  if (call->recorded) {
    Result<llm::Response> r = replayResponse(ctx, *call->recorded);
    // A recorded step that cannot be replayed fails the call and stops the restore.
    if (!r) w->abortRestore(r.error());
    return r;
  }
  // A failed live call is returned without a record. The index is taken only after the answer has
  // arrived.
  Result<llm::Response> r = inner_->Chat(ctx, req);
  if (!r) return r;
  Result<std::string> enc = encodeResponse(*r);
  // An encoding failure breaks the writer, but the caller still gets the live response.
  if (!enc) {
    w->fail(enc.error());
    return r;
  }
  llmRecord body;
  body.Index = w->nextLLMIndex();
  body.RequestKey = std::move(call->key);
  body.Response = std::move(*enc);
  w->recordLLM(std::move(body));
  return r;
}

// Without a writer the stream passes through. A live stream is wrapped so that it records itself
// when its done event is read, not here.
Result<std::unique_ptr<llm::Stream>> journalProvider::Stream(const Context& ctx,
                                                             const llm::Request& req) {
  std::shared_ptr<runWriter> w = runFrom(ctx);
  if (!w) return inner_->Stream(ctx, req);
  Result<journalCall> call = beginCall(*w, req);
  if (!call) return call.error();
  if (call->recorded) {
    Result<std::unique_ptr<llm::Stream>> s = newReplayStreamChecked(ctx, *call->recorded);
    if (!s) w->abortRestore(s.error());
    return s;
  }
  Result<std::unique_ptr<llm::Stream>> s = inner_->Stream(ctx, req);
  // An error or a null stream is passed back unwrapped, and nothing is recorded for it.
  if (!s || !*s) return s;
  return std::unique_ptr<llm::Stream>(
      std::make_unique<journalStream>(std::move(*s), std::move(w), std::move(call->key)));
}

}  // namespace qv::agentcore
