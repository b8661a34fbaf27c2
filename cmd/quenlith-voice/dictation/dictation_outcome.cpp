/*
 * Connects the dictation lane to the conversation host and turns each finished dictation into a
 * history record, a strip line and a feature count. `dictationNotice` and `dictationTrouble`
 * derive the line and its problem flag from an outcome, and `recordDictation` writes, revises or
 * skips the history entry depending on retention and on whether the result retries an earlier
 * record. `dictationHostLane` mostly forwards calls to the lane. Its shared state is the outcome
 * function under `mu`, which must be installed with `SetOutcome` before `Begin` or
 * `RetryTranslation` succeed. Each of those two calls re-binds the lane's callbacks, so reports
 * carry the last bound id.
 */
#include "cmd/quenlith-voice/dictation/dictation_outcome.h"

#include <unistd.h>

#include <filesystem>

#include "internal/base/strings.h"
#include "internal/dictation/deliver.h"
#include "internal/i18n/messages.h"

namespace qv::cmd {

using dictation::Outcome;
using dictation::history::Record;

std::string dictationNotice(const dictation::Result& r, const i18n::Messages& m, bool cloudASR) {
  const i18n::DictationText& d = m.Dictation;
  std::string_view line;
  // For Inserted, the first matching flag wins, in this order: recovered after a lost recognition,
  // recovered, gap, unpolished, local fallback. For example, Polished=false together with
  // UsedLocalFallback=true yields PartlyPolished. With none of these flags the line stays empty.
  switch (r.Outcome) {
    case Outcome::Inserted:
      if (r.Recovered && r.RecognitionLost) {
        line = d.RecoveredLost;
      } else if (r.Recovered) {
        line = d.Recovered;
      } else if (r.Gap) {
        line = d.Gap;
      } else if (!r.Polished) {
        line = d.PartlyPolished;
      } else if (r.UsedLocalFallback) {
        line = d.UsedLocalFallback;
      }
      break;
    case Outcome::Empty:
      // For Empty, a lost recognition takes precedence over cloud recognition; cloudASR matters
      // only for this outcome.
      line = r.RecognitionLost ? d.EmptyLost : cloudASR ? d.EmptyCloud : d.Empty;
      break;
    case Outcome::Copied:
      line = d.Copied;
      break;
    case Outcome::NotLanded:
      line = d.NotLanded;
      break;
    case Outcome::TargetChanged:
      line = d.TargetChanged;
      break;
    case Outcome::Blocked:
      line = d.Blocked;
      break;
    case Outcome::Unpermitted:
      line = d.Unpermitted;
      break;
    case Outcome::Lost:
      line = d.Lost;
      break;
    case Outcome::Kept:
      line = d.Kept;
      break;
    case Outcome::TranslationFailed:
      line = d.TranslationFailed;
      break;
    case Outcome::TranslationUnavailable:
      line = d.TranslationUnavailable;
      break;
    // ProcessingCancelled and any other outcome get no line.
    default:
      break;
  }
  return std::string(line);
}

bool dictationTrouble(const dictation::Result& r) {
  // An Inserted result is never trouble, even when it carries a recovered or gap line.
  return r.Outcome != Outcome::Inserted && r.Outcome != Outcome::ProcessingCancelled;
}

std::string typingHelp(dictation::native::TrustGap missing, const i18n::Messages& m) {
  using dictation::native::TrustGap;
  switch (missing) {
    case TrustGap::None:
      return "";
    case TrustGap::NoDisplay:
      return std::string(m.Tips.TypingNoDisplay);
    case TrustGap::NoXTest:
      return std::string(m.Tips.TypingNoXTest);
    case TrustGap::NoAccessibilityBus:
      return std::string(m.Tips.TypingNoAccessibility);
    case TrustGap::NoAccessibilityBusWayland:
      return std::string(m.Tips.TypingWaylandNoAccessibility);
  }
  // Reached only for a value outside the listed enumerators.
  return "";
}

Record recordDictation(dictation::history::Store* store, const dictation::Result& r,
                       std::string_view keep, Time now, std::ostream& log) {
  // The record is filled from the result before the store is looked at, so a caller without a
  // store still gets it, with an empty ID.
  Record rec;
  rec.Time = now;
  rec.Text = r.Text;
  rec.Heard = r.Heard;
  rec.App = r.App;
  rec.Outcome = dictation::OutcomeText(r.Outcome);
  rec.Method = dictation::MethodText(r.Method);
  rec.Polished = r.Polished;
  rec.Gap = r.Gap;
  rec.Recovered = r.Recovered;
  rec.Focus = r.Focus;
  rec.ValueReported = r.ValueReported;
  rec.TargetLanguage = r.TargetLanguage;
  // Only the file name is kept: "/x/dictation/d-1.wav" becomes "d-1.wav".
  if (!r.Recording.empty()) rec.Recording = std::filesystem::path(r.Recording).filename().string();
  // Drop reasons are joined with commas: {"gate","short"} becomes "gate,short".
  for (const std::string& reason : r.Dropped) {
    if (!rec.Dropped.empty()) rec.Dropped += ",";
    rec.Dropped += reason;
  }
  if (store == nullptr) return rec;

  if (dictation::history::KeepFromConfig(keep) == dictation::history::KeepNever) {
    // Nothing of the dictation is kept, its audio included.
    if (!r.Recording.empty()) ::unlink(r.Recording.c_str());
    rec.Recording.clear();
    return rec;
  }

  // A retry with RetryOf set never appends a new record; it either revises the earlier one or
  // stores nothing.
  if (!r.RetryOf.empty()) {
    std::optional<Record> earlier = store->Find(r.RetryOf);
    if (!earlier) {
      // The earlier record is gone, so nothing is stored and no recording name is reported.
      rec.Recording.clear();
      return rec;
    }
    // The retry belongs to the dictation it translated again: its identity, place and audio
    // stay those of the earlier record.
    rec.ID = earlier->ID;
    rec.Time = earlier->Time;
    rec.App = earlier->App;
    rec.Recording = earlier->Recording;
    rec.Cleared = earlier->Cleared;
    rec.Focus = earlier->Focus;
    rec.ValueReported = earlier->ValueReported;
    // If the revise fails, the ID is cleared so the caller can tell nothing was stored.
    if (Error err = store->Revise(rec)) {
      log << "dictation history: " << err.Text() << "\n";
      rec.ID.clear();
    }
    return rec;
  }

  // The new ID is derived from the record's time alone.
  rec.ID = dictation::history::NewID(rec.Time);
  if (Error err = store->Append(rec)) {
    log << "dictation history: " << err.Text() << "\n";
    rec.ID.clear();
  }
  return rec;
}

Error copyDictationOriginal(const Context& ctx, dictation::Inserter& inserter, const Record& rec) {
  // The heard text is trimmed; whitespace-only text is refused before the inserter is called.
  std::string_view heard = TrimSpace(rec.Heard);
  if (heard.empty()) return New("dictation: this record has no heard text");
  return inserter.Copy(ctx, heard);
}

// ---- dictationHostLane ----

dictationHostLane::dictationHostLane(std::shared_ptr<dictation::Lane> lane,
                                     std::shared_ptr<dictation::Inserter> front,
                                     DictationPhaseReport phase)
    : lane(std::move(lane)), front(std::move(front)), phase(std::move(phase)) {}

void dictationHostLane::SetOutcome(DictationOutcome fn) {
  // `mu` lets the assemble step install the function while the command path reads it.
  std::lock_guard<std::mutex> lock(mu);
  outcome = std::move(fn);
}

DictationOutcome dictationHostLane::outcomeFn() {
  std::lock_guard<std::mutex> lock(mu);
  // A copy is returned, so callers invoke it without holding `mu`.
  return outcome;
}

void dictationHostLane::bind(uint64_t id, DictationOutcome fn) {
  // Each bind replaces the lane's callbacks, so every later report carries this id until the next
  // bind.
  lane->SetOperationID(id);
  lane->SetOnOutcome([id, fn = std::move(fn)](const dictation::Result& r) { fn(id, r); });
  if (phase) {
    // The phase report's boolean answer is discarded.
    lane->SetOnPhase([id, report = phase](const std::string& word, const std::string& target,
                                          bool cancel) { (void)report(id, word, target, cancel); });
  }
}

Error dictationHostLane::Begin(const Context& ctx, uint64_t id) {
  DictationOutcome fn = outcomeFn();
  // The refusal happens before `bind`, so the lane keeps its earlier callbacks and is not begun.
  if (!fn) return New(std::string(errDictationOutcomeUnset));
  bind(id, std::move(fn));
  // Without a front inserter the application is passed as empty.
  const std::string app = front ? front->FrontApp(ctx) : std::string();
  return lane->Begin(ctx, app);
}

Error dictationHostLane::RetryTranslation(const Context& ctx, uint64_t id,
                                          const dictation::TranslationRetry& retry) {
  DictationOutcome fn = outcomeFn();
  if (!fn) return New(std::string(errDictationOutcomeUnset));
  bind(id, std::move(fn));
  return lane->RetryTranslation(ctx, retry);
}

// The lane decides whether `id` matches what it is processing.
bool dictationHostLane::CancelProcessing(uint64_t id) { return lane->CancelProcessingFor(id); }

void dictationHostLane::Append(std::string text) {
  lane->Append(dictation::Segment{std::move(text)});
}

void dictationHostLane::MarkLost() { lane->MarkLost(); }

void dictationHostLane::MarkDropped(std::string_view reason) {
  lane->MarkDropped(std::string(reason));
}

void dictationHostLane::End(const Context& ctx, bool awaiting) { lane->End(ctx, awaiting); }

void dictationHostLane::Abort() { lane->Abort(); }

bool dictationHostLane::Active() { return lane->Active(); }

bool dictationHostLane::Finishing() { return lane->Finishing(); }

void dictationHostLane::SetNextPreferences(const std::string& target, bool cloudEnhance) {
  lane->SetNextPreferences(target, cloudEnhance);
}

// ---- the outcome chain ----

DictationOutcome dictationOutcomeReport(dictationReportParts parts) {
  return [parts = std::move(parts)](uint64_t id, const dictation::Result& r) {
    // The history takes every outcome, whoever owns the strip.
    Record rec = parts.record ? parts.record(r) : Record{};
    // The immediately invoked lambda lets each check return early and skip only the strip; the
    // feature count below still runs.
    [&] {
      // `delivered` is asked before ownership, so the host takes the outcome even when another
      // runtime owns the strip. A missing `delivered` part means no strip line at all.
      if (!parts.delivered || !parts.delivered(id)) return;
      // A runtime replaced by a settings change keeps its late outcomes off the strip.
      if (parts.owner && !parts.owner()) return;
      if (!parts.show) return;
      // The shared voice id is read after the host took the outcome and must still equal this
      // outcome's id.
      if (!parts.voiceID || parts.voiceID() != id) return;
      std::pair<std::string, bool> line =
          parts.note ? parts.note(r) : std::pair<std::string, bool>{};
      parts.show(id, line.first, line.second, rec);
    }();
    // Inserted text is counted whether or not a line was shown.
    if (r.Outcome == Outcome::Inserted && parts.feature) parts.feature("dictation");
  };
}

}  // namespace qv::cmd
