// The fail-over voice.

#include "internal/speech/cloud/failover.h"

#include <utility>

#include "internal/base/gofmt.h"
#include "internal/speech/cloud/voice_errors.h"

namespace qv::speech {

namespace {

// The form with the reason (asked with `m`) when there is one to give, else the bare form.
std::string reasoned(const i18n::Messages& m, const i18n::ReasonedText& text, const Error& cause) {
  // explainError asks the first error in the chain that offers Explain. An empty reason, or no
  // such error, gives the bare text.
  const std::string why = explainError(cause, m);
  if (why.empty()) return std::string(text.Bare);
  return Sprintf(text.With, why);
}

}  // namespace

std::shared_ptr<failover> NewFailover(std::shared_ptr<Synthesizer> primary,
                                      std::shared_ptr<Synthesizer> backup,
                                      std::function<i18n::Messages()> messages) {
  return std::make_shared<failover>(std::move(primary), std::move(backup), std::move(messages));
}

failover::failover(std::shared_ptr<Synthesizer> primary, std::shared_ptr<Synthesizer> backup,
                   std::function<i18n::Messages()> messages)
    : primary(std::move(primary)),
      backup(std::move(backup)),
      messages(messages ? std::move(messages) : [] { return i18n::Zh(); }) {}

Error failover::Generate(const Context& ctx, std::string_view text, const EmitFunc& emit) {
  // An ended context returns before any voice is asked.
  if (Error err = ctx.Err()) return err;
  bool isTripped = false;
  {
    std::lock_guard lock(mu);
    // Only a copy of `tripped` is taken; mu is released before any voice speaks.
    isTripped = tripped;
  }
  // Tripped with a backup: the backup speaks directly, with no count and no notice.
  if (isTripped && backup) return backup->Generate(ctx, text, emit);

  // A piece the caller accepted has been heard: a heard text is neither retried nor spoken
  // again by the backup.
  bool heard = false;
  // Marks the text as heard only when the caller accepted a piece, meaning its emit returned no
  // error.
  const EmitFunc heardEmit = [&](const core::PCM& pcm) -> Error {
    Error err = emit(pcm);
    if (!err) heard = true;
    return err;
  };
  // At most two attempts, and failures is counted once per text, not once per attempt.
  for (int attempt = 1;; ++attempt) {
    Error err = primary->Generate(ctx, text, heardEmit);
    if (!err) {
      std::lock_guard lock(mu);
      // A success clears the count, so only consecutive failed texts trip the voice.
      failures = 0;
      return nullptr;
    }
    // A cancelled or expired context beats the voice's error: nothing is counted and there is no
    // notice.
    if (Error ended = ctx.Err()) return ended;
    // The playing side failed, not the voice: nothing to blame the voice for.
    if (As<SinkError>(err)) return err;
    // A retryable failure with nothing heard gets a second attempt; a second failure goes to
    // rescue whatever its role.
    if (attempt == 2 || heard || !isRetryable(err)) return rescue(ctx, text, emit, err, heard);
  }
}

Error failover::rescue(const Context& ctx, std::string_view text, const EmitFunc& emit,
                       const Error& cause, bool heard) {
  // The catalog is fetched before mu is taken.
  const i18n::Messages m = messages();
  {
    std::lock_guard lock(mu);
    // Without a backup, failures are never counted, so the voice never trips; the cause is
    // returned with the NoLocal notice.
    if (!backup) {
      notice = reasoned(m, m.Speech.SpeakFailedNoLocal, cause);
      return cause;
    }
    ++failures;
    // Example: failures 1 and 2 leave it untripped; the third sets tripsNow and `tripped`
    // together, and tripsNow is true only on that call.
    const bool tripsNow = !tripped && failures >= failoverTripAfter;
    if (failures >= failoverTripAfter) tripped = true;
    // Heard takes precedence over the trip notice, yet the text still counts and can trip the
    // voice.
    if (heard) {
      notice = std::string(m.Speech.SpeakIncomplete);
    } else if (tripsNow) {
      notice = std::string(m.Speech.SpeakPaused);
    } else {
      notice = reasoned(m, m.Speech.SpeakFailedLocal, cause);
    }
  }
  // The heard text is not handed to the backup, so nothing is spoken twice.
  if (heard) return cause;
  // The backup speaks outside mu, and its result is returned as is.
  return backup->Generate(ctx, text, emit);
}

std::string failover::Notice() {
  std::lock_guard lock(mu);
  // Returns the pending notice and leaves "" behind, so each notice is handed over once.
  return std::exchange(notice, "");
}

void failover::Reset() {
  std::lock_guard lock(mu);
  // The pending notice is kept.
  failures = 0;
  tripped = false;
}

Error failover::Close() {
  // Both voices are closed even when the first fails, and their errors are joined.
  Error primaryErr = primary ? primary->Close() : nullptr;
  Error backupErr = backup ? backup->Close() : nullptr;
  return Join({primaryErr, backupErr});
}

}  // namespace qv::speech
