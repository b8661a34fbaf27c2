// The consent middleware and the host's answer channels: the click and voice waits, the click
// entry of the desktop, and the stand-alone disclosure consent.

#include "internal/runtimehost/host_consent.h"

#include "internal/base/gofmt.h"
#include "internal/core/state.h"
#include "internal/runtimehost/host.h"
#include "internal/runtimehost/speaker/speaker.h"
#include "internal/security/classify.h"
#include "internal/security/consent.h"
#include "internal/security/digest.h"

namespace qv::runtimehost {

namespace {

// The two window kinds a confirmation can take: a spoken phrase or a click on the card.
constexpr std::string_view kindVoice = core::ConfirmationVoice;
constexpr std::string_view kindClick = core::ConfirmationClick;

}  // namespace

// The fixed prefix gives a disclosure digest a different value from a digest of the same source
// text taken without it.
std::string disclosureDigest(std::string_view source) {
  return security::sha256Hex(std::string("disclosure:") + std::string(source));
}

// Speaker hooks are set only when a speaker is given. Without them, Middleware refuses every call
// that needs consent. The clock, messages, voice wait and window hook stay unset here;
// Host::HostConsent fills them in.
ConsentMiddleware NewConsentMiddleware(std::shared_ptr<security::Consents> consents,
                                       std::shared_ptr<core::State> state,
                                       std::shared_ptr<Speaker> speaker,
                                       std::function<bool(std::string_view, std::string_view)> req,
                                       clickWait wait) {
  ConsentMiddleware m;
  m.consents = std::move(consents);
  m.state = std::move(state);
  if (speaker) {
    m.reserve = [speaker] { return speaker->Reserve(); };
    m.announce = [speaker](const Context& ctx, uint64_t id, std::string_view text) {
      return speaker->Announce(ctx, id, text);
    };
  }
  m.needsConsent = std::move(req);
  m.wait = std::move(wait);
  return m;
}

// Falls back to the Zh messages when no messages hook is set. A tool name outside the three listed
// keeps the generic card.
window ConsentMiddleware::channel(std::string_view name, std::string_view args) const {
  const i18n::Messages m = messages ? messages() : i18n::Zh();
  std::string card(m.Voice.ConsentGeneric);
  if (name == "command_run") card = m.Voice.ConsentCommand;
  if (name == "files_write") card = m.Voice.ConsentWrite;
  if (name == "files_delete") card = m.Voice.ConsentDelete;

  core::Operation op;
  op.Name = std::string(name);
  op.Args = std::string(args);
  // Only an operation classified as Risk::Voice that Render can phrase, and that yields a
  // non-empty question, gets a spoken window. Everything else falls through to a click card
  // lasting ConsentWindow.
  if (security::Classify(op) == security::Risk::Voice) {
    const security::Words words{.Write = std::string(m.Voice.PhraseWrite),
                                .Overwrite = std::string(m.Voice.PhraseOverwrite),
                                .Delete = std::string(m.Voice.PhraseDelete)};
    if (std::optional<security::Rendered> r = security::Render(op, words)) {
      std::string question;
      switch (r->Verb) {
        case security::Verb::VerbWrite:
          question = Sprintf(m.Voice.ConsentWriteFmt, r->Subject);
          break;
        case security::Verb::VerbOverwrite:
          question = Sprintf(m.Voice.ConsentOverwriteFmt, r->Subject);
          break;
        case security::Verb::VerbDelete:
          question = Sprintf(r->Tree ? m.Voice.ConsentDeleteTreeFmt : m.Voice.ConsentDeleteFmt,
                             r->Subject);
          break;
      }
      if (!question.empty()) {
        return {.Kind = std::string(kindVoice),
                .Phrase = r->Phrase,
                .Speech = std::move(question),
                .Expires = voiceWindow};
      }
    }
  }
  return {.Kind = std::string(kindClick), .Phrase = "", .Speech = card, .Expires = ConsentWindow};
}

// The lambda captures a copy of the middleware, so later changes to this object do not reach the
// returned middleware.
agentcore::ToolMiddleware ConsentMiddleware::Middleware() const {
  return [m = *this](const Context& ctx, const agentcore::ToolCall& call,
                     const agentcore::ToolStep& next) -> Result<agentcore::ToolOutput> {
    // Calls that need no consent, or a middleware with no needsConsent hook, go straight to the
    // next step.
    if (!m.needsConsent || !m.needsConsent(call.Name, call.Args)) return next(ctx, call);
    const core::Snapshot snap = m.state->Snapshot();
    if (!snap.SessionOpen) return qv::New("runtimehost: the session is closed");
    core::Operation op;
    op.Name = call.Name;
    op.Args = call.Args;
    // A digest failure aborts before any ID is reserved or anything is announced.
    Result<std::string> digest = security::Digest(op);
    if (!digest) return digest.error();
    const window w = m.channel(call.Name, op.Args);
    const bool voice = w.Kind == kindVoice;
    // Capability checks come before reserving, so a host that cannot hear, or lacks a speaker or
    // store, consumes no ID.
    if (voice && !m.waitVoice) {
      return qv::New("runtimehost: this host cannot hear a spoken confirmation");
    }
    if (!m.reserve || !m.announce || !m.consents) {
      return qv::New("runtimehost: consent needs a speaker and a consent store");
    }
    // Order: reserve a speaker ID, reserve it in the store for this generation, clear any old
    // card, then announce. Only after the announcement succeeds is the confirmation issued and
    // shown.
    const uint64_t id = m.reserve();
    const uint64_t generation = snap.Generation;
    if (Error err = m.consents->Reserve(id, generation)) return err;
    m.state->ClearConfirmation();
    if (Error err = m.announce(ctx, id, w.Speech)) {
      return Errorf("runtimehost: announcement failed: %w", err);
    }
    // When a task is running, the pending operation is also recorded on that task.
    if (snap.Task) (void)m.state->SetTaskOperation(snap.Task->ID, op);
    core::Confirmation c;
    c.ID = id;
    c.Generation = generation;
    c.OperationDigest = *digest;
    // The deadline is relative to the host clock: voiceWindow for spoken windows, ConsentWindow
    // for clicks.
    c.ExpiresAt = m.clock->Now() + w.Expires;
    c.OpenedAt = m.clock->Now();
    c.Kind = w.Kind;
    c.Phrase = w.Phrase;
    if (Error err = m.consents->Issue(c)) return err;
    if (Error err = m.state->SetConfirmation(c)) return err;

    // The window's cancel function is handed to the host while the wait runs, so the host can
    // close the window early. It is cleared right after.
    auto [windowCtx, closeWindow] = WithCancel(ctx);
    if (m.onWindow) m.onWindow(closeWindow);
    auto [accepted, err] = voice ? m.waitVoice(windowCtx, id, generation, c.ExpiresAt)
                                 : m.wait(windowCtx, id, generation, *digest, c.ExpiresAt);
    closeWindow();
    if (m.onWindow) m.onWindow(nullptr);
    // The card goes whatever the answer was; only a matching answer runs the call.
    m.state->ClearConfirmation();
    if (err) {
      const i18n::Messages texts = m.messages ? m.messages() : i18n::Zh();
      std::string_view line;
      // Only expiry and cancellation are spoken to the user. Other errors are returned without an
      // announcement.
      if (Is(err, ErrConsentExpired)) line = texts.Voice.ConsentExpired;
      if (Is(err, ErrConsentCancelled)) line = texts.Voice.ConsentCancelled;
      if (!line.empty()) (void)m.announce(ctx, m.reserve(), line);
      return err;
    }
    if (!accepted) return Error(ErrConsentRefused);
    if (voice) return next(ctx, call);  // the store already checked the spoken answer
    // A matching click still has to pass the store's AcceptClick at the current time before the
    // call runs.
    if (!m.consents->AcceptClick(id, generation, *digest, m.clock->Now())) {
      return qv::New("runtimehost: this confirmation cannot be used");
    }
    return next(ctx, call);
  };
}

// ---- the host's side ----

ConsentMiddleware Host::HostConsent(std::shared_ptr<security::Consents> store,
                                    std::function<bool(std::string_view, std::string_view)> req) {
  // The middleware runs on the host's run threads, which the host joins before it goes.
  ConsentMiddleware m = NewConsentMiddleware(
      std::move(store), state, speaker, std::move(req),
      [this](const Context& ctx, uint64_t id, uint64_t generation, std::string_view digest,
             Time deadline) { return WaitForClick(ctx, id, generation, digest, deadline); });
  // Messages are looked up through the host on each use rather than fixed when the middleware is
  // built.
  m.messages = [this] { return messages(); };
  m.onWindow = [this](CancelFunc c) { setWindowRevoker(std::move(c)); };
  m.waitVoice = [this](const Context& ctx, uint64_t id, uint64_t generation, Time deadline) {
    return WaitForVoice(ctx, id, generation, deadline);
  };
  // The middleware reads time from the host's clock, the same one its waits and deadline timers
  // use.
  m.clock = now;
  return m;
}

namespace {

// A context that ends at `deadline` on `clock`, and whether it was the deadline that ended it.
struct deadlineCtx {
  Context ctx;
  CancelFunc cancel;
  // Shared with the timer callback, so the flag stays valid even if the callback runs while this
  // object is being torn down.
  std::shared_ptr<std::atomic<bool>> expired = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<Timer> timer;

  deadlineCtx(const Context& parent, Clock& clock, Time deadline) {
    std::tie(ctx, cancel) = WithCancel(parent);
    // When the deadline passes, the callback marks expiry first and then cancels, so a waiter
    // woken by the cancel sees the flag set.
    timer = clock.AfterFunc(deadline - clock.Now(), [expired = expired, cancel = cancel] {
      *expired = true;
      cancel();
    });
  }
  // Stops the timer and cancels the child context, so nothing is left pending once the wait
  // returns.
  ~deadlineCtx() {
    timer->Stop();
    cancel();
  }
};

}  // namespace

std::pair<bool, Error> Host::WaitForClick(const Context& ctx, uint64_t id, uint64_t generation,
                                          std::string_view digest, Time deadline) {
  // Takes a single click. On failure, a cancelled parent context wins over expiry, and only then
  // is the receive error itself returned.
  deadlineCtx d(ctx, *now, deadline);
  Result<click> got = clicks.Recv(d.ctx);
  if (!got) {
    if (Error err = ctx.Err()) return {false, err};
    if (*d.expired) return {false, ErrConsentExpired};
    return {false, got.error()};
  }
  // A click that does not match is an error here, not a reason to keep waiting as WaitForVoice
  // does.
  if (got->id == id && got->generation == generation && got->digest == digest) {
    return {true, nullptr};
  }
  return {false, qv::New("runtimehost: the answer does not match this confirmation")};
}

std::pair<bool, Error> Host::WaitForVoice(const Context& ctx, uint64_t id, uint64_t generation,
                                          Time deadline) {
  deadlineCtx d(ctx, *now, deadline);
  for (;;) {
    Result<voiceAnswer> got = answers.Recv(d.ctx);
    if (!got) {
      // Any receive failure revokes the spoken window before the cause is reported.
      revokeVoiceWindow(id, generation);
      if (Error err = ctx.Err()) {
        // When the parent context ended and nothing is pending, the store, read under mu, is
        // invalidated.
        if (!state->Snapshot().Pending) {
          std::shared_ptr<security::Consents> store;
          {
            std::lock_guard<std::mutex> lock(mu);
            store = consents;
          }
          if (store) store->Invalidate();
        }
        return {false, err};
      }
      if (*d.expired) return {false, ErrConsentExpired};
      return {false, got.error()};
    }
    // Answers whose ID or generation differ are skipped, and the loop keeps waiting for this
    // window.
    if (got->id != id || got->generation != generation) continue;  // an older window's answer
    if (got->err) return {false, got->err};
    return {true, nullptr};
  }
}

Error Host::ConfirmClick(uint64_t id, uint64_t generation, std::string digest) {
  // A click is delivered only if TrySend succeeds at once; otherwise it is reported as having no
  // confirmation waiting.
  if (!clicks.TrySend(click{.id = id, .generation = generation, .digest = std::move(digest)})) {
    return qv::New("runtimehost: no confirmation is waiting for an answer");
  }
  return nullptr;
}

// Follows the same steps as the middleware, but always with a click card that speaks HeldAsk, and
// with a digest of the source instead of an operation.
std::pair<bool, Error> Host::RequestDisclosure(const Context& ctx, std::string_view source) {
  std::shared_ptr<security::Consents> store;
  {
    std::lock_guard<std::mutex> lock(mu);
    store = consents;
  }
  if (!speaker || !store) {
    return {false, qv::New("runtimehost: disclosure needs a speaker and a consent store")};
  }
  const uint64_t id = speaker->Reserve();
  const uint64_t generation = state->Snapshot().Generation;
  const std::string digest = disclosureDigest(source);
  if (Error err = store->Reserve(id, generation)) return {false, err};
  state->ClearConfirmation();
  if (Error err = speaker->Announce(ctx, id, messages().Voice.HeldAsk)) return {false, err};
  core::Confirmation c;
  c.ID = id;
  c.Generation = generation;
  c.OperationDigest = digest;
  c.ExpiresAt = now->Now() + ConsentWindow;
  c.OpenedAt = now->Now();
  c.Kind = std::string(core::ConfirmationClick);
  if (Error err = store->Issue(c)) return {false, err};
  if (Error err = state->SetConfirmation(c)) return {false, err};
  auto [accepted, err] = WaitForClick(ctx, id, generation, digest, c.ExpiresAt);
  state->ClearConfirmation();
  if (!accepted) return {false, err};
  // The result is the store's AcceptClick verdict, with no error even when the store refuses.
  return {store->AcceptClick(id, generation, digest, now->Now()), nullptr};
}

}  // namespace qv::runtimehost
