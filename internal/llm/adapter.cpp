/*
 * Adapts a provider's streaming client to `core::Model`: `NewModel` builds the provider and client
 * from a profile, and each `Adapter::Stream` call passes the messages through the egress (when
 * there is one), turns them into a `Request` with `buildRequest`, streams the reply and turns text
 * deltas, finished tool-use blocks and usage reports into `ModelEvent`s. Two guard objects close
 * the stream and record the last usage report on every return path, so an early return skips
 * neither. `Probe` builds its own egress and client and sends a single one-token request under a
 * timeout, reporting a missed deadline or a client timeout as `ErrUnreachable`.
 */
#include "internal/llm/adapter.h"

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/core/usage.h"
#include "internal/llm/client.h"
#include "internal/llm/errors.h"
#include "internal/llm/provider.h"
#include "internal/security/egress.h"

namespace qv::llm {
namespace {

// Starts from the profile's request and appends one text block per message. The first message
// whose trimmed role does not parse, or is not user, system or assistant, fails the whole request;
// its index counts from zero, so a third message with role "tool" is reported as "message 2".
Result<Request> buildRequest(const Profile& profile, const std::vector<core::Message>& messages) {
  Request r = profile.Request();
  for (size_t i = 0; i < messages.size(); ++i) {
    std::optional<Role> role = ParseRole(TrimSpace(messages[i].Role));
    if (!role || (*role != Role::User && *role != Role::System && *role != Role::Assistant)) {
      return Errorf("llm: message %d has an unsupported role %q", i, messages[i].Role);
    }
    r.Messages.push_back(Message{*role, {TextBlock(messages[i].Content)}});
  }
  return r;
}

class Adapter final : public core::Model {
 public:
  Adapter(std::unique_ptr<Client> client, Profile profile, std::shared_ptr<security::Egress> egress,
          std::shared_ptr<core::UsageRecorder> usage)
      : client_(std::move(client)),
        profile_(std::move(profile)),
        egress_(std::move(egress)),
        usage_(std::move(usage)) {}

  Error Stream(const Context& ctx, const std::vector<core::Message>& in,
               const core::EmitFunc& emit) override {
    // This check comes before anything else, so a missing callback gets no error event and no
    // request is sent.
    if (!emit) return New("llm: event callback is required");
    std::optional<Usage> last;
    // Whatever way the call ends, the last usage report received is recorded.
    struct Recorder {
      Adapter* self;
      std::optional<Usage>* last;
      // Runs on every return, including those before the stream opens, when `last` is still empty
      // and `record` does nothing.
      ~Recorder() { self->record(*last); }
    } recorder{this, &last};

    // Points at the caller's batch unless the egress rewrites it. `prepared` is declared out here
    // because the request is built from it below.
    const std::vector<core::Message>* messages = &in;
    std::vector<core::Message> prepared;
    if (egress_) {
      Result<std::vector<core::Message>> p = egress_->Prepare(in);
      // An egress refusal returns without an error event, unlike the failures after it, which go
      // through `fail`.
      if (!p) return p.error();
      prepared = std::move(*p);
      messages = &prepared;
    }
    // Emits an Error event carrying `err` and ignores what `emit` returns, then hands `err` back,
    // so the call returns the same error its event carried.
    auto fail = [&emit](Error err) {
      core::ModelEvent e;
      e.Kind = core::ModelEventKind::Error;
      e.Err = err;
      (void)emit(e);
      return err;
    };
    Result<Request> req = buildRequest(profile_, *messages);
    if (!req) return fail(req.error());
    Result<std::unique_ptr<llm::Stream>> s = client_->Stream(ctx, *req);
    if (!s) return fail(classify(s.error()));
    std::unique_ptr<llm::Stream> stream = std::move(*s);
    struct Closer {
      llm::Stream* s;
      // `closer` is declared after `recorder`, so it is destroyed first: the stream is closed
      // before the usage is recorded.
      ~Closer() { s->Close(); }
    } closer{stream.get()};

    for (;;) {
      Result<Event> next = stream->Next();
      if (!next) {
        // `ErrEndOfStream` is the normal end. Any other failure ends the call with an error event
        // and no "done".
        if (Is(next.error(), ErrEndOfStream)) break;
        return fail(classify(next.error()));
      }
      const Event& e = *next;
      // Empty deltas are dropped, so a stream made only of empty contents yields "done" alone.
      if (e.Type == EventType::TextDelta && !e.Text.empty()) {
        core::ModelEvent out;
        out.Kind = core::ModelEventKind::Text;
        out.Text = e.Text;
        // A failure from the callback ends the call at once and is returned as it is, with no
        // error event.
        if (Error err = emit(out)) return err;
      } else if (e.Type == EventType::BlockEnd && e.Block && e.Block->Type == BlockType::ToolUse) {
        core::Operation op;
        op.ID = e.Block->ID;
        op.Name = e.Block->Name;
        // Blank or whitespace-only arguments become "{}". Other arguments are kept untrimmed, for
        // example " {\"x\": 1.0} ".
        op.Args = TrimSpace(e.Block->Arguments).empty() ? std::string("{}") : e.Block->Arguments;
        core::ModelEvent out;
        out.Kind = core::ModelEventKind::Tool;
        out.Call = std::move(op);
        if (Error err = emit(out)) return err;
      } else if (e.Type == EventType::Usage) {
        // Each report replaces the one before, so only the last is recorded. With reports of 3 and
        // then 9 input tokens, 9 is recorded.
        last = e.Usage;
      }
    }
    // If the context has ended once the stream is done, its error is returned in place of "done".
    if (Error err = ctx.Err()) return err;
    core::ModelEvent done;
    done.Kind = core::ModelEventKind::Done;
    return emit(done);
  }

 private:
  void record(const std::optional<Usage>& u) {
    // An absent or all-zero report is skipped, and so is every report when no recorder was given.
    if (!u || u->Zero() || !usage_) return;
    core::ModelUsage m;
    m.Provider = profile_.Provider;
    m.Model = profile_.Model;
    m.Input = u->InputTokens;
    m.Output = u->OutputTokens;
    m.CacheRead = u->CacheReadTokens;
    m.CacheWrite = u->CacheWriteTokens;
    usage_->RecordModel(m);
  }

  std::unique_ptr<Client> client_;
  const Profile profile_;
  std::shared_ptr<security::Egress> egress_;
  std::shared_ptr<core::UsageRecorder> usage_;
};

}  // namespace

Result<std::unique_ptr<core::Model>> NewModel(const Profile& profile,
                                              std::shared_ptr<settings::KeyStore> keys,
                                              std::shared_ptr<security::Egress> egress,
                                              std::shared_ptr<core::UsageRecorder> usage) {
  // The egress is passed to the provider and also kept by the adapter. A provider failure is
  // returned unwrapped; a client failure is wrapped with "llm: client:".
  Result<std::shared_ptr<ProviderClient>> p = NewProvider(profile, std::move(keys), egress);
  if (!p) return p.error();
  Result<std::unique_ptr<Client>> c = NewClient(std::move(*p));
  if (!c) return Errorf("llm: client: %w", c.error());
  return std::unique_ptr<core::Model>(
      std::make_unique<Adapter>(std::move(*c), profile, std::move(egress), std::move(usage)));
}

Error Probe(const Context& ctx, const Profile& profile, const std::string& key, ProbeOptions opts) {
  std::shared_ptr<security::Egress> egress = security::NewEgress();
  // A blank key is not added to the egress as a secret.
  if (!TrimSpace(key).empty()) egress->AddSecret(key);
  Result<std::shared_ptr<ProviderClient>> p = buildProvider(profile, fixedKey(key), egress);
  if (!p) return p.error();
  Result<std::unique_ptr<Client>> c = NewClient(std::move(*p));
  // The client's own error text is not passed on here.
  if (!c) return New("llm: probe client");

  // The timeout runs on this clock, so a test's fake clock can make it expire.
  Clock& clock = opts.clock != nullptr ? *opts.clock : RealClock();
  auto [pctx, cancel] = WithTimeout(ctx, opts.Limit, clock);
  Request r;
  r.Model = profile.Model;
  r.MaxTokens = 1;
  r.Messages.push_back(Message{Role::User, {TextBlock("ping")}});
  Result<Response> answer = (*c)->Chat(pctx, r);
  // Releases the timeout as soon as `Chat` returns, whatever its outcome.
  cancel();
  if (answer) return nullptr;
  // A missed deadline and a client-side timeout are both reported as `ErrUnreachable` rather than
  // as their own errors.
  if (Is(answer.error(), ErrDeadlineExceeded)) return ErrUnreachable;
  const ClientError* ce = As<ClientError>(answer.error());
  if (ce != nullptr && ce->Kind == ErrorKind::Timeout) return ErrUnreachable;
  return classify(answer.error());
}

}  // namespace qv::llm
