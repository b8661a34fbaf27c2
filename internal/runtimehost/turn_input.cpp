// Turn input: where a committed utterance becomes an action. It writes the user's line into the
// transcript, tries the host's local commands and answers in a fixed order, and otherwise hands
// the text to the agent.

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/runtimehost/host.h"

namespace qv::runtimehost {

// The plain entry, with nothing already shown (0) and no manual claim.
Error Host::Input(const Context& ctx, const core::Recognition& rec) {
  return input(ctx, rec, 0, std::nullopt);
}

// The checks run from cheapest to most specific: closing, session, mute and generation, then
// whether the claim is still live. All of them come before anything is written.
Error Host::input(const Context& ctx, const core::Recognition& rec, int shown,
                  std::optional<manualClaim> claim) {
  if (closing) return qv::New("runtimehost: host is closing");
  const core::Snapshot snap = state->Snapshot();
  if (!snap.SessionOpen) return qv::New("runtimehost: the session is not open");
  if (snap.Muted) return qv::New("runtimehost: input is muted");
  if (rec.Generation != snap.Generation) {
    return qv::New("runtimehost: the recognition belongs to an older session");
  }
  const uint64_t generation = rec.Generation;
  if (!submissionLive(claim, generation)) return errSubmissionCancelled;

  const std::string text(TrimSpace(rec.Text));
  // Attention is cancelled before the empty check, so even a blank utterance cancels it. The
  // serial is carried into the agent run at the end.
  const uint64_t serial = cancelAttention();
  if (text.empty()) return nullptr;

  std::string line = text;
  // `shown` counts characters the user already sees. For example, with "hello there" and shown 6,
  // the transcript gets "there". When the text is shorter than `shown`, the whole text is written.
  if (shown > 0 && text.size() >= static_cast<size_t>(shown)) {
    line = std::string(TrimSpace(std::string_view(text).substr(static_cast<size_t>(shown))));
  }
  // withSession returns false when the generation is no longer current, so the line is not written
  // into a newer session.
  if (!withSession(generation, [&] {
        state->SetHearing(false);
        if (!line.empty()) state->AppendTranscript("user", line);
      })) {
    return qv::New("runtimehost: the recognition belongs to an older session");
  }

  // Immediate commands commit the claim under lifeMu before acting, so a cancelled submission
  // cannot still run its command.
  if (claim && immediateIntent(text)) {
    std::lock_guard<std::mutex> life(lifeMu);
    if (!commitSubmission(claim, generation)) return errSubmissionCancelled;
  }

  // The normalized key decides the three fixed phrases (ending the session, cancel, stop speech)
  // before the raw-text intents. After them, reminders come before local queries, attention and
  // remember, and the first match wins.
  const std::string key = normalizeIntent(text);
  if (inEndSessionIntents(key)) return endSessionCommand(generation);
  if (inCancelIntents(key)) return cancelCommand(generation);
  if (inStopSpeechIntents(key)) {
    Error err;
    withSession(generation, [&] {
      clearPendingRemember();
      err = StopSpeech();
    });
    return err;
  }
  if (cancelRemindersIntent(text)) return cancelReminders(generation);
  if (localQuery q = localQueryIntent(text); q != localQuery::queryNone) {
    return answerQuery(generation, q);
  }
  if (reminderRequest r = reminderIntent(text); r.ok) {
    return setReminder(generation, r.after, std::move(r.thing));
  }
  if (attentionIntentKind a = attentionIntent(text); a != attentionIntentKind::attentionNone) {
    return readAttention(ctx, generation, a == attentionIntentKind::attentionContinue);
  }
  if (rememberRequest m = rememberContent(text); m.ok) {
    Error err;
    withSession(generation, [&] {
      clearPendingRemember();
      err = m.bare ? askWhatToRemember(generation) : remember(m.content, generation);
    });
    return err;
  }
  // A bare "remember" opens a window, and the next utterance inside that window is stored as the
  // content instead of going to the agent.
  bool answered = false;
  Error err;
  withSession(generation, [&] {
    if (!takePendingRemember()) return;
    answered = true;
    err = remember(text, generation);
  });
  if (answered) return err;

  // The claim is checked again because the steps above may have taken time. The cut is taken only
  // when the text really goes to the run.
  core::CutShort cut = takeCut();
  if (!submissionLive(claim, generation)) return errSubmissionCancelled;
  return run(ctx, text, rec, cut, attentionTurn{.generation = generation, .serial = serial}, claim);
}

void Host::sayLine(std::string_view text) {
  // Without a speaker the line is not spoken.
  if (!speaker) return;
  resumeSpeech();
  speaker->OnText(text);
  speaker->Flush();
}

core::CutShort Host::takeCut() {
  // Only a speaker that implements cutSpeaker can report what was cut short; any other speaker
  // gives an empty CutShort.
  if (auto* c = dynamic_cast<cutSpeaker*>(speaker.get())) return c->TakeCut();
  return {};
}

void Host::setFrozen(bool frozen) {
  // The runtime pointer is copied under mu, and FreezeTools is then called without holding the
  // lock.
  std::shared_ptr<Runtime> r;
  {
    std::lock_guard<std::mutex> lock(mu);
    r = rt;
  }
  if (r) r->FreezeTools(frozen);
}

void Host::clearPendingRemember() {
  std::lock_guard<std::mutex> lock(mu);
  pendingRemember = Time{};
}

// The window is open only when a time was set and less than rememberWindow has passed. It is
// cleared either way, so it answers at most once.
bool Host::takePendingRemember() {
  Time t = now->Now();
  std::lock_guard<std::mutex> lock(mu);
  bool open = pendingRemember != Time{} && t - pendingRemember < rememberWindow;
  pendingRemember = Time{};
  return open;
}

}  // namespace qv::runtimehost
