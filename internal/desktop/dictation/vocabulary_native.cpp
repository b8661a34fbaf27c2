// The Vocabulary tab: the hot words as committed, an add field and a remove button per word.
// Every change is saved at once as a whole configuration on the shell's worker, never through
// the settings draft; while a save runs, adding and removing wait for it.

#include "internal/desktop/dictation/dictation_native.h"
#include "internal/desktop/dictation/vocabulary.h"
#include "internal/desktop/settings/settings_rows.h"

namespace qv::desktop {

namespace {

// A host without a saving flag never counts as saving, so nothing waits.
bool isSaving(const dictationHost& h) { return h.saving != nullptr && *h.saving; }

// An unwired hotwords hook reads as an empty vocabulary.
std::vector<std::string> committedWords(const dictationHost& h) {
  return h.settings.hotwords ? h.settings.hotwords() : std::vector<std::string>{};
}

}  // namespace

// The word is checked against the committed list, not against anything pending. A broken rule only
// sets a red note and repaints; nothing is saved.
void dictationPages::addVocabularyWord(std::string word, std::function<void()> after) {
  if (isSaving(host)) return;
  auto [words, code] = addHotword(committedWords(host), word);
  if (code != hotwordOK) {
    vocabularyNote = hotwordProblemText(code, messages());
    vocabularyNoteBad = true;
    invalidate();
    return;
  }
  saveHotwords(std::move(words), std::string(messages().Vocabulary.Added), std::move(after));
}

// Cancels any voice preview, marks the page as saving and clears the note. It then asks
// `applyHotwords` on the UI thread for a save closure and hands that closure to the worker as a
// job. The result comes back through `post` to `vocabularySaved`.
void dictationPages::saveHotwords(std::vector<std::string> words, std::string success,
                                  std::function<void()> after) {
  if (isSaving(host)) return;
  if (host.cancelVoicePreview) host.cancelVoicePreview();
  if (host.saving != nullptr) *host.saving = true;
  vocabularyNote.clear();
  vocabularyNoteBad = false;
  std::string failure(messages().Vocabulary.SaveFailed);
  // The configuration is copied here, on the UI thread; only its save runs on the worker.
  dictationSettings::hotwordSave save;
  if (host.settings.applyHotwords) save = host.settings.applyHotwords(std::move(words));
  // `notWired` is captured now, on the UI thread, so a missing hook still produces a failure note
  // from the worker.
  auto job = [this, save, failure, success, after, notWired = settingsNotWired()]() -> Error {
    std::pair<bool, Error> out = save ? save() : std::pair<bool, Error>{false, notWired};
    post([this, out, failure, success, after] {
      vocabularySaved(out.second, out.first, failure, success, after);
    });
    // The outcome shows as the page's note, not on the main window's error line.
    return nullptr;
  };
  // If the worker is unwired or refuses the job, the saving flag is cleared at once so adding and
  // removing are not locked.
  bool taken = host.enqueue && host.enqueue(std::move(job));
  if (!taken && host.saving != nullptr) *host.saving = false;
  invalidate();
}

// Runs on the UI thread via the posted callback. `after` runs only on success, so a typed word
// stays in the field when a save fails.
void dictationPages::vocabularySaved(Error err, bool restart, std::string failure,
                                     std::string success, std::function<void()> after) {
  if (err) {
    vocabularyNote = std::move(failure);
    vocabularyNoteBad = true;
  } else {
    vocabularyNote = std::move(success);
    vocabularyNoteBad = false;
    if (after) after();
  }
  if (host.saving != nullptr) *host.saving = false;
  bool runner = host.app != nullptr && host.app->Runner() != nullptr;
  // The restart flag is written only when this save needs a restart or a runner exists. With
  // neither, an earlier value is left as it is.
  if ((restart || runner) && host.restartRequired != nullptr) *host.restartRequired = restart;
  // A full refresh is preferred, and a repaint is the fallback when no refresh hook is wired.
  if (host.refresh) {
    host.refresh();
  } else {
    invalidate();
  }
}

void dictationPages::vocabularyPage(ui::Ctx& c, const instrumentPalette& pal) {
  i18n::Messages m = messages();
  const i18n::VocabularyText& t = m.Vocabulary;
  float scale = c.TextScale();
  bool saving = isSaving(host);
  std::vector<std::string> words = committedWords(host);

  c.Text(t.Sub).FontSize(14 * scale).Color(pal.muted);
  // Enter in the field and the Add button share this action; the draft is cleared only by the
  // success callback.
  auto add = [this] {
    dictationWordFor.clear();
    addVocabularyWord(vocabularyDraft, [this] { vocabularyDraft.clear(); });
  };
  c.Row([&] {
     // Submitting stays enabled while saving, but `addVocabularyWord` returns early then, so no
     // second save starts.
     c.TextField(&vocabularyDraft, t.Placeholder).Placeholder(t.Placeholder).Grow().OnSubmit(add);
     c.Button(t.Add).Disabled(saving).OnClick(add);
   })
      .FillWidth()
      .Gap(8)
      .Align(ui::Align::Center);
  // The note is hidden while `dictationWordFor` is non-empty; both add and remove clear it.
  if (!vocabularyNote.empty() && dictationWordFor.empty()) {
    c.Text(vocabularyNote).FontSize(12 * scale).Color(vocabularyNoteBad ? pal.danger : pal.muted);
  }

  settingsGroup(
      c, hotwordUsage(words, m),
      [&](settingsCard& card) {
        if (words.empty()) {
          card.raw([&] {
            c.Text(t.Empty).FontSize(14 * scale).Color(pal.faint).FillWidth().Padding(12, 14);
          });
          return;
        }
        for (const std::string& w : words) {
          // `addHotword` rejects duplicates, so each word's key is unique within the card.
          c.Key(w);
          card.inline_(w, "", "", [&] {
            std::string word = w;
            // The removal is computed from the committed list at click time, not from this frame's
            // copy.
            return c.Button(t.Remove).Disabled(saving).OnClick([this, word] {
              dictationWordFor.clear();
              saveHotwords(removeHotword(committedWords(host), word), "", nullptr);
            });
          });
        }
      },
      pal);
}

}  // namespace qv::desktop
