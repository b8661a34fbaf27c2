// The host's side of reminders: setting and cancelling them by voice, and speaking the due ones
// after a short cue as soon as the conversation is quiet. One announcer thread at a time: a
// reminder that falls due while it runs makes it loop once more.

#include "internal/base/gofmt.h"
#include "internal/runtimehost/host.h"
#include "internal/runtimehost/utterances/durations.h"
#include "internal/speech/notifications.h"

namespace qv::runtimehost {
namespace {

// Longest wait for speech output to become idle, and the quiet after it, before speaking.
constexpr Duration idleWait = seconds(15);
// The short quiet after output turns idle and before the cue.
constexpr Duration settlePause = milliseconds(250);

}  // namespace

// Any current book is detached first, and closed only if this host owns it. The new book must be
// non-null, since attach is called on it.
void Host::useReminderBook(std::shared_ptr<reminderBook> book, bool owns) {
  if (reminders) {
    reminders->detach(link);
    if (ownsReminders) reminders->close();
  }
  reminders = std::move(book);
  ownsReminders = owns;
  reminders->attach(link);
}

Error Host::setReminder(uint64_t generation, Duration after, std::string thing) {
  const i18n::Messages m = messages();
  const i18n::LocalText& local = m.Local;
  reminder r;
  std::string line;
  // add fills r on success. Too many reminders and a too-long span become spoken answers; any
  // other error returns with nothing said.
  if (Error err = reminders->add(after, std::move(thing), &r)) {
    if (Is(err, errTooManyReminders)) {
      line = Sprintf(local.ReminderTooManyFmt, maxReminders);
    } else if (Is(err, errReminderTooLong)) {
      // The limit is spoken in whole hours, truncated by duration_cast.
      line = Sprintf(local.ReminderTooLongFmt,
                     std::chrono::duration_cast<hours>(maxReminderSpan).count());
    } else {
      return err;
    }
  } else if (!r.thing.empty()) {
    // Uses r.thing, the book's copy, since thing was moved into add.
    line = Sprintf(local.ReminderSetThingFmt, spokenDuration(after, local), r.thing);
  } else {
    line = Sprintf(local.ReminderSetFmt, spokenDuration(after, local));
  }
  answerLocally(generation, line);
  return nullptr;
}

Error Host::cancelReminders(uint64_t generation) {
  const i18n::Messages m = messages();
  int n = reminders->cancelAll();
  // The count of cancelled reminders picks the line: n > 0 reports n, zero says there are none.
  answerLocally(generation, n > 0 ? Sprintf(m.Local.RemindersCancelledFmt, n)
                                  : std::string(m.Local.NoReminders));
  return nullptr;
}

// At most one announcer thread runs. A call made while one runs only sets reminderKnocked, so that
// thread loops once more instead of a second thread starting.
void Host::offerReminders() {
  std::jthread finished;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (closing) return;
    if (reminderAnnouncing) {
      reminderKnocked = true;
      return;
    }
    reminderAnnouncing = true;
    // The previous announcer has left its loop; it is joined once the lock is released.
    finished = std::move(reminderThread);
    reminderThread = std::jthread([this] { reminderAnnouncer(); });
  }
}

void Host::reminderAnnouncer() {
  for (;;) {
    bool retry = announceReminders(base);
    Duration wait;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Loops while knocked or asked to retry and the host is not closing. A retry first waits
      // reminderRetry, and a cancelled base context ends the loop.
      bool goOn = (reminderKnocked || retry) && !closing;
      reminderKnocked = false;
      if (!goOn) {
        reminderAnnouncing = false;
        return;
      }
      wait = reminderRetry;
    }
    if (retry && Sleep(base, wait, clock)) {
      std::lock_guard<std::mutex> lock(mu);
      reminderAnnouncing = false;
      return;
    }
  }
}

// Returns true to ask for another pass later, false when there is nothing more to do now.
bool Host::announceReminders(const Context& ctx) {
  const core::Snapshot snap = state->Snapshot();
  if (!snap.SessionOpen || !reminders->hasDue()) return false;
  const uint64_t generation = snap.Generation;
  auto* out = dynamic_cast<attentionOutput*>(speaker.get());
  const bool canAnnounce = out != nullptr && out->CanAnnounce();

  if (canAnnounce) {
    auto [waitCtx, stopWait] = WithTimeout(ctx, idleWait, clock);
    Error err = out->WaitIdle(waitCtx, generation);
    if (!err) err = Sleep(waitCtx, settlePause, clock);
    stopWait();
    // If output did not turn idle within 15 s, or the pause was cut short, a retry is asked unless
    // the caller's context itself is done.
    if (err) return !ctx.Done();
  }

  std::vector<reminder> taken;
  std::string text;
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> life(lifeMu);
    std::lock_guard<std::mutex> lock(mu);
    if (closing) return false;
    // The conversation is not quiet, so the reminders stay due and a retry is asked.
    if (!quietForAnnouncementLocked(generation, canAnnounce ? out : nullptr)) return true;
    taken = reminders->takeDue();
    if (taken.empty()) return false;
    text = reminderSpeech(taken, now->Now(), messages().Local);
    // Without an announcing output, the due reminders are consumed into the transcript as system
    // lines.
    if (!canAnnounce) {
      state->AppendTranscript("system", text);
      return false;
    }
    id = speaker->Reserve();
  }

  std::shared_ptr<speech::CueBinding> cue;
  {
    std::lock_guard<std::mutex> lock(dictMu);
    cue = notifications;
  }
  if (cue) {
    speech::NotificationChan result =
        cue->Notify(ctx, speech::CueRequest{.Kind = earcon::Kind::NeedsYou,
                                            .Scope = {.Generation = generation, .Interaction = 0}});
    (void)result->Recv(ctx);  // a failed cue does not stop the announcement
    // If cancelled during the cue, the reminders go back and the reserved playback id is finished.
    if (ctx.Done()) {
      reminders->putBack(std::move(taken));
      state->FinishSpeech(id);
      return false;
    }
  }

  Error err = out->AnnounceAttention(ctx, id, text, nullptr);
  state->FinishSpeech(id);
  // A failed announcement puts the reminders back. On success they are written to the transcript
  // under the generation they were spoken in.
  if (err) {
    reminders->putBack(std::move(taken));
  } else {
    state->AppendTranscriptFor(generation, "system", text);
  }
  return false;
}

}  // namespace qv::runtimehost
