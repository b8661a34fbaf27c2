// The detail pane of the Dictation tab: the selected record's recording note and action row, the
// add-a-word field, and in a scrolling body its date, its whole text and how it ended. The copy
// tick and the playback each carry a counter, so a late timer or player completion of an older
// copy or playback changes nothing.

#include "internal/base/gofmt.h"
#include "internal/desktop/dictation/dictation_native.h"
#include "internal/desktop/theme/icons.h"

namespace qv::desktop {

namespace {

// The action row's round buttons and their icons.
constexpr float actionButton = 20;
// Inside a 20-point button the padding is (20 − 12) / 2 = 4 points per side, which centres the
// icon.
constexpr float actionIcon = 12;

// A record counts as translated whenever it names a target language, whatever its outcome.
bool translated(const dictationRecord& r) { return !r.TargetLanguage.empty(); }

// A translated record that was never delivered: only its heard words can be copied.
bool onlyHeard(const dictationRecord& r) {
  // dictationActionPlan calls this twice, so the copy button's action and its label always come
  // from the same test.
  return translated(r) && r.Text.empty() && !r.Heard.empty();
}

// Copy and copy-original share one icon. Any action not named here, such as retry, rerecognise or
// retryTranslation, gets the again icon.
const ui::Icon& iconOf(detailAction a) {
  const iconSet& ic = icons();
  switch (a) {
    case detailAction::addWord:
      return ic.iconBook;
    case detailAction::copy:
    case detailAction::copyOriginal:
      return ic.iconCopy;
    case detailAction::play:
      return ic.iconPlay;
    case detailAction::stop:
      return ic.iconStop;
    default:
      return ic.iconAgain;
  }
}

}  // namespace

// Needs an outcome other than "inserted", something to work from (text or a recording), an
// untranslated record and a wired retry hook. Translated records use retryTranslation instead.
bool canRetry(const dictationRecord& r, bool retryWired) {
  return r.Outcome != "inserted" && (!r.Text.empty() || !r.Recording.empty()) && !translated(r) &&
         retryWired;
}

std::vector<detailButton> dictationActionPlan(const dictationRecord& r, const detailInputs& in,
                                              const i18n::Messages& m) {
  // Left to right: the word button, copy, play or stop, then at most one repair button chosen by
  // translation and outcome. A delivered translation gets no fourth button.
  std::vector<detailButton> out;
  using enum detailAction;
  // Only a save in progress disables the word button, so it stays usable while a repair job runs.
  out.push_back({addWord, std::string(m.Vocabulary.AddFromDictation), !in.Saving});

  // For a translated record the heard words also count, so an undelivered translation with empty
  // Text can still be copied.
  bool something = !r.Text.empty() || (translated(r) && !r.Heard.empty());
  detailButton copyButton{
      onlyHeard(r) ? copyOriginal : copy,
      std::string(onlyHeard(r) ? m.VoiceStrip.CopyOriginal : m.History.ActionCopy),
      !in.Working && something};
  // Only the label changes to Copied. The action and the enabled state stay the same.
  if (in.Copied) copyButton.Label = std::string(m.History.ActionCopied);
  out.push_back(copyButton);

  // While this record plays, the button becomes stop. Playing needs a recording and an audio
  // player.
  out.push_back({in.Playing ? stop : play,
                 std::string(in.Playing ? m.History.ActionStop : m.History.ActionPlay),
                 !in.Working && !r.Recording.empty() && in.Audio});

  if (translated(r)) {
    if (r.Outcome != "inserted") {
      out.push_back({retryTranslation, std::string(m.VoiceStrip.RetryTranslation),
                     !r.Heard.empty() && in.Translation && !in.Working && !in.VoiceBusy});
    }
  } else if (r.Outcome == "inserted") {
    out.push_back({rerecognise, std::string(m.History.Rerecognise),
                   !in.Working && !r.Recording.empty() && in.Retranscribe});
  } else {
    // canRetry also checks in.Retry, so an unwired retry hook disables the button.
    out.push_back({retry, std::string(m.History.Retry), !in.Working && canRetry(r, in.Retry)});
  }
  return out;
}

// With no app, every app-derived flag keeps its default and only the host-derived ones are set.
detailInputs dictationPages::detailInputsFor(const dictationRecord& r) const {
  detailInputs in;
  // Working means this record's id is in the host's retrying set.
  in.Working = host.retrying != nullptr && host.retrying->count(r.ID) > 0;
  in.Saving = host.saving != nullptr && *host.saving;
  // The empty check stops a record with an empty ID from showing as copied when nothing was
  // copied.
  in.Copied = !copiedID.empty() && copiedID == r.ID;
  in.Playing = !dictationPlaying.empty() && dictationPlaying == r.ID;
  if (App* app = host.app) {
    in.Audio = app->audioAvailable();
    in.Retry = app->retryAvailable();
    in.Retranscribe = app->retranscribeAvailable();
    std::shared_ptr<runnerActions> runner = app->Runner();
    // Translation retry counts as available only when the current runner is a
    // dictationTranslationRunner.
    in.Translation = dynamic_cast<dictationTranslationRunner*>(runner.get()) != nullptr;
    // VoiceBusy reads the voice state from a snapshot taken now. The retry-translation button
    // stays disabled while it is set.
    in.VoiceBusy = app->state != nullptr && app->state->Snapshot().Voice.Busy;
  }
  return in;
}

void dictationPages::runDetailAction(detailAction a, const dictationRecord& r) {
  App* app = host.app;
  switch (a) {
    case detailAction::addWord:
      toggleWordField(r);
      break;
    case detailAction::copy:
      copyDictation(r);
      break;
    case detailAction::copyOriginal:
      copyDictationOriginal(r);
      break;
    case detailAction::play:
    case detailAction::stop:
      playDictation(r);
      break;
    case detailAction::retryTranslation:
      retryDictationTranslation(r);
      break;
    case detailAction::rerecognise:
      // Both job lambdas capture app and the record by value. The job therefore keeps its own copy
      // of the record after this call returns.
      startWork(
          [app, r]() -> Result<rowWork> {
            Result<std::string> text = app->RetranscribeDictation(r);
            if (!text) return text.error();
            // Only Text is filled in. The test below expects the stored outcome and method to stay
            // as they were and no delivery to happen.
            return rowWork{.Text = *text};
          },
          r);
      break;
    case detailAction::retry:
      startWork(
          [app, r]() -> Result<rowWork> {
            Result<RetryResult> res = app->RetryDictation(r);
            if (!res) return res.error();
            // A full retry reports new text, outcome and method together.
            return rowWork{.Text = res->Text, .Outcome = res->Outcome, .Method = res->Method};
          },
          r);
      break;
  }
}

void dictationPages::toggleWordField(const dictationRecord& r) {
  // Clicking the open record's own button closes the field. Clicking on another record opens it
  // there. Either way the draft and the note are reset.
  dictationWordOpen = !(dictationWordOpen && dictationWordFor == r.ID);
  dictationWordFor = r.ID;
  dictationWordDraft.clear();
  vocabularyNote.clear();
  vocabularyNoteBad = false;
  invalidate();
}

void dictationPages::copyDictation(const dictationRecord& r) {
  // A missing clipboard hook is treated as a failed copy and shows the same message.
  Error err = host.clipboard ? host.clipboard(r.Text) : qv::New("desktop: no clipboard");
  if (err) {
    setErr(std::string(messages().History.ActionCopyFailed));
    invalidate();
    return;
  }
  markCopied(r);
}

void dictationPages::markCopied(const dictationRecord& r) {
  setErr("");
  copiedID = r.ID;
  // Each copy bumps the sequence, and the timer's callback clears the mark only if no newer copy
  // has come since. Copying a, then b 600 ms later: a's tick sees 2 ≠ 1 and leaves b's mark alone.
  uint64_t seq = ++copiedSeq;
  invalidate();
  // Without a clock the copied mark never times out. Only a later copy or a failed copy replaces
  // it.
  if (host.clock == nullptr) return;
  // Replacing the timer stops the older one; its tick would be stale anyway.
  copiedTimer_ = host.clock->AfterFunc(dictationCopiedFor, [this, seq] {
    post([this, seq] {
      if (copiedSeq != seq) return;
      copiedID.clear();
      invalidate();
    });
  });
}

void dictationPages::playDictation(const dictationRecord& r) {
  // Bumped on every call, stops included, so any earlier player completion becomes stale.
  uint64_t seq = ++dictationPlaybackSeq;
  App* app = host.app;
  // Play on the record already playing acts as stop and starts nothing.
  if (!dictationPlaying.empty() && dictationPlaying == r.ID) {
    if (app != nullptr) app->StopDictationAudio();
    dictationPlaying.clear();
    invalidate();
    return;
  }
  // Any other playback is stopped before starting, so only one record plays at a time.
  if (app != nullptr) app->StopDictationAudio();
  // Set before the player is asked, so the button reads Stop at once. It is undone below if
  // playing fails.
  dictationPlaying = r.ID;
  invalidate();
  std::string id = r.ID;
  Error err = app != nullptr ? app->PlayDictationAudio(
                                   r.Recording,
                                   [this, id, seq] {
                                     post([this, id, seq] {
                                       // The completion clears the mark only if this record still
                                       // plays and no later play or stop has happened since.
                                       if (dictationPlaying != id || dictationPlaybackSeq != seq) {
                                         return;
                                       }
                                       dictationPlaying.clear();
                                       invalidate();
                                     });
                                   })
                             : qv::New("desktop: no player");
  // Failure includes having no app. The playing mark set above is cleared again and an audio error
  // is shown.
  if (err) {
    dictationPlaying.clear();
    setErr(std::string(messages().History.AudioFailed));
    invalidate();
  }
}

void dictationPages::dictationActions(ui::Ctx& c, bool working, const dictationRecord& r,
                                      const i18n::Messages& m, const instrumentPalette& pal) {
  detailInputs in = detailInputsFor(r);
  // The caller's working flag replaces the one detailInputsFor computed from the retrying set.
  in.Working = working;
  c.Row([&] {
     for (const detailButton& b : dictationActionPlan(r, in, m)) {
       detailAction a = b.Action;
       // The click handler captures its own copy of the record rather than a reference to the
       // frame's record.
       dictationRecord rec = r;
       bool enabled = b.Enabled;
       // Keys each button by its action number, so it keeps its key when its label changes, as
       // from Copy to Copied.
       c.Key(Sprintf("action-%d", static_cast<int>(a)));
       // The padding leaves the icon its own size in the middle of the button.
       ui::El e = c.Button(b.Label, [&] { c.Icon(iconOf(a)).Size(actionIcon, actionIcon); });
       e.Size(actionButton, actionButton)
           .Padding((actionButton - actionIcon) / 2)
           .Radius(actionButton / 2)
           .Plain()
           .NoFocusRing()
           .Tooltip(b.Label)
           .Disabled(!enabled);
       // Enabled is checked again at click time, so a click on a disabled button does nothing.
       e.OnClick([this, a, rec, enabled] {
         if (enabled) runDetailAction(a, rec);
       });
       // A disabled button never shows hover: it keeps its faint ink and gets no fill.
       bool hover = enabled && e.Hovered();
       e.Background(hover ? pal.surfaceHover : ui::Color{});
       e.Color(!enabled ? pal.faint : hover ? pal.text : pal.muted);
     }
   })
      .Gap(1)
      .Align(ui::Align::Center);
}

void dictationPages::dictationDetail(ui::Ctx& c, const dictationRecord& r, const i18n::Messages& m,
                                     const instrumentPalette& pal) {
  float scale = c.TextScale();
  // The same retrying check feeds both the action row and the outcome line below.
  bool working = host.retrying != nullptr && host.retrying->count(r.ID) > 0;
  c.Column([&] {
     c.Key(r.ID);
     c.Row([&] {
        std::string note;
        // Cleared takes precedence over an empty recording. A record with a recording shows no
        // note.
        if (r.Cleared) {
          note = std::string(m.History.RecordingCleared);
        } else if (r.Recording.empty()) {
          note = std::string(m.History.RecordingNone);
        }
        c.Row([&] {
           if (!note.empty()) c.Text(note).FontSize(12 * scale).Color(pal.faint);
         })
            .Grow()
            .MinWidth(0);
        dictationActions(c, working, r, m, pal);
      })
         .FillWidth()
         .Gap(8)
         .Align(ui::Align::Center);

     // The word field appears only under the record it was opened for.
     if (dictationWordOpen && dictationWordFor == r.ID) {
       bool saving = host.saving != nullptr && *host.saving;
       // Enter and the Add button share this action. Its callback clears the draft and closes the
       // field.
       auto add = [this] {
         addVocabularyWord(dictationWordDraft, [this] {
           dictationWordDraft.clear();
           dictationWordOpen = false;
         });
       };
       c.Row([&] {
          c.TextField(&dictationWordDraft, m.Vocabulary.AddFromDictation)
              .Placeholder(m.Vocabulary.Placeholder)
              .Grow()
              .OnSubmit(add);
          c.Button(m.Vocabulary.Add).Disabled(saving).OnClick(add);
        })
           .FillWidth()
           .Gap(8)
           .Align(ui::Align::Center);
     }
     if (!vocabularyNote.empty() && dictationWordFor == r.ID) {
       c.Text(vocabularyNote)
           .FontSize(12 * scale)
           .Color(vocabularyNoteBad ? pal.danger : pal.muted);
     }

     c.Scroll(&dictationDetailScroll,
              [&] {
                c.Column([&] {
                   // The host clock, when present, dates the record against the same time source
                   // the copy timer uses.
                   Time now = host.clock != nullptr ? host.clock->Now() : c.Now();
                   std::string date = dictationDateLine(r.Time, now, m);
                   c.Text(date)
                       .FontSize(12 * scale)
                       .Color(pal.faint)
                       .FillWidth()
                       .TextAlign(ui::TextAlign::Center);
                   std::string text = dictationShownText(r);
                   if (text.empty()) text = std::string(m.History.DictationEmptyText);
                   c.Text(text).FontSize(14 * scale).Color(pal.text).FillWidth();
                   outcomeStatus st = dictationOutcomeStatus(r.Outcome, dark(), pal, m);
                   // While a repair job runs, the outcome line reads the Retrying message in muted
                   // ink instead of the record's outcome.
                   if (working) st = {std::string(m.History.Retrying), pal.muted};
                   c.Text(st.Text).FontSize(12 * scale).Color(st.Tint);
                 })
                    .FillWidth()
                    .Gap(24)
                    .Padding(16);
              })
         .Grow()
         .Shrink()
         .MinHeight(0)
         .FillWidth();
   })
      .FillWidth()
      .FillHeight()
      .Gap(8)
      .Padding(8, 12);
}

}  // namespace qv::desktop
