#pragma once
// The dictation pages of the main window and the dictation parts of the voice strip: the
// history list with its retention and recording-cap menu (dictation_native.cpp), the detail pane
// of the selected record (dictation_detail_native.cpp), the repair jobs that try a record again,
// recognise its recording again or deliver its heard words, the translation chip, language list
// and repair card joined to the strip (dictation_translation_native.cpp), and the vocabulary
// page (vocabulary_native.cpp).
//
// `dictationPages` keeps the pages' state between repaints and reaches everything else through
// a `dictationHost`: the façade, the settings, the shell's worker and its fields that other
// pages share. The shell builds one around itself; tests build one around fakes, so every rule
// here runs without a window, and the drawing runs in a ui::Recorder.
//
// Threads. Everything runs on the UI thread except the jobs: a repair job and the clear-history
// dialog run on threads of their own (`spawn`), a vocabulary save on the shell's worker
// (`enqueue`), the copied tick's timer on the clock's thread, the player's completion on the
// player's. Each of them only posts back to the UI thread (`post`), carrying the number it was
// started with where a newer start makes its result stale. No lock of its own.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/desktop/app/app.h"
#include "internal/desktop/theme/theme.h"
#include "internal/desktop/ui/element.h"
#include "internal/desktop/ui/platform.h"
#include "internal/desktop/voice/strip_plan.h"
#include "internal/dictation/history/store.h"
#include "internal/i18n/messages.h"

namespace qv::desktop {

using dictationRecord = dictation::history::Record;

// --- Tables and pure helpers of the history page.

// The retention choices in menu order, with their labels.
struct historyKeepValue {
  std::string_view Value;
  std::string_view i18n::HistoryText::*Label;
};
extern const std::array<historyKeepValue, 6> historyKeepValues;

// The recording caps in menu order: the value of `dictation_audio_cap`, its label, its bytes
// (0: no cap).
struct audioCapValue {
  std::string_view Value;
  std::string_view i18n::HistoryText::*Label;
  int64_t Bytes;
};
extern const std::array<audioCapValue, 4> audioCapValues;

// Code points of a row's title or preview before it is cut.
inline constexpr size_t dictationLimit = 120;
inline constexpr float dictationPanePad = 8;
inline constexpr float dictationListW = 200;
// How long the copied tick shows.
inline constexpr Duration dictationCopiedFor = std::chrono::milliseconds(1200);

// The retention the menu checks: the entry equal to the configured value, else "forever".
std::string_view currentHistoryKeep(std::string_view configured);
// The cap the menu checks: the entry equal to the configured value, else "1g".
std::string_view currentAudioCap(std::string_view configured);

// The first non-blank line as the title and the other non-blank lines joined by blanks as the
// preview, each cut to 120 code points followed by "…".
struct dictationSummaryText {
  std::string Title, Preview;
  bool operator==(const dictationSummaryText&) const = default;
};
dictationSummaryText dictationSummary(std::string_view text);

// "1023 B", "1 KB", "512 MB", "1.0 GB" (units of 1,024).
std::string formatAudioSize(int64_t bytes);
// "Recording limit · Using 1.2 GB".
std::string audioCapLabel(const i18n::Messages& m, int64_t bytes);

// The text a record shows: its Text, or for a translation that did not complete its heard words.
std::string dictationShownText(const dictationRecord& r);

// How a record ended, as its status line says it.
struct outcomeStatus {
  std::string Text;
  ui::Color Tint;
};
ui::Color dictationOutcomeTint(std::string_view outcome, bool dark, const instrumentPalette& pal);
outcomeStatus dictationOutcomeStatus(std::string_view outcome, bool dark,
                                     const instrumentPalette& pal, const i18n::Messages& m);

// Today, yesterday, a date of this year or a date with its year, in the local zone of the
// times given; "Earlier" for the zero time.
std::string dayLabel(Time t, Time now, const i18n::Messages& m);
// The detail pane's date line: the date (with the year when it is not `now`'s), " · " and the
// time; "Earlier" for the zero time.
std::string dictationDateLine(Time t, Time now, const i18n::Messages& m);
// The time of day by the catalog's clock format.
std::string clockLabel(Time t, const i18n::Messages& m);

// --- The detail pane's action row as a plan.
enum class detailAction : uint8_t {
  addWord,
  copy,
  copyOriginal,
  play,
  stop,
  retryTranslation,
  rerecognise,
  retry
};
struct detailButton {
  detailAction Action;
  std::string Label;
  bool Enabled = false;
  bool operator==(const detailButton&) const = default;
};
// What the row depends on besides the record.
struct detailInputs {
  bool Working = false;       // a repair job runs for the record
  bool Saving = false;        // a settings or vocabulary save runs
  bool Copied = false;        // the copied tick shows for the record
  bool Playing = false;       // the record's recording plays
  bool Audio = false;         // a player is wired
  bool Retry = false;         // a retry is wired
  bool Retranscribe = false;  // a second recognition is wired
  bool Translation = false;   // the runner can translate again
  bool VoiceBusy = false;     // the current voice state is busy
};
std::vector<detailButton> dictationActionPlan(const dictationRecord& r, const detailInputs& in,
                                              const i18n::Messages& m);
// Whether "Try again" may run: not inserted, something to retry with, not translated, wired.
bool canRetry(const dictationRecord& r, bool retryWired);

// --- The repair jobs.
// The result of one job as the UI applies it.
struct rowWork {
  std::string Text{};
  std::string Outcome{};  // empty keeps the record's
  std::string Method{};   // empty keeps the record's
  std::string Note{};     // the strip's line
  uint64_t StripID = 0;   // the strip line that asked for the repair; 0 for the page's jobs
};
using workJob = std::function<Result<rowWork>()>;

// Used when a job succeeds with blank text; its own text is never shown.
inline constinit const Sentinel errNoWords{"recognition answered nothing"};

// --- What the pages reach outside themselves.

// The configuration as these pages use it. Absent setters fail with "desktop: settings are not
// wired"; absent readers answer empty.
struct dictationSettings {
  // Committed values of `dictation_history_keep`, `dictation_audio_cap`,
  // `dictation_target_language` and `asr_hotwords`.
  std::function<std::string()> historyKeep, audioCap, targetLanguage;
  std::function<std::vector<std::string>()> hotwords;
  // The preferences that apply at once.
  std::function<Error(std::string)> setHistoryKeep, setAudioCap, setTargetLanguage;
  // Saving hot words as a whole configuration: called on the UI thread, it copies the committed
  // configuration with `asr_hotwords` replaced and answers the save of that copy with no typed
  // key, which the worker runs: whether a restart is needed, and the error.
  using hotwordSave = std::function<std::pair<bool, Error>()>;
  std::function<hotwordSave(std::vector<std::string>)> applyHotwords;
  // Writes a value that was applied at once into the settings draft ("dictation_history_keep",
  // "dictation_audio_cap"), so that it never shows as an unsaved change.
  std::function<void(std::string_view key, std::string value)> draft;
};

struct dictationHost {
  App* app = nullptr;
  Clock* clock = nullptr;
  std::function<i18n::Messages()> messages;
  std::function<bool()> dark;  // absent: dark
  // Runs a function on the UI thread later (never at once).
  std::function<void(std::function<void()>)> post;
  // Runs a function on a thread of its own.
  std::function<void(std::function<void()>)> spawn;
  // Hands a job to the shell's worker; false when it was not taken.
  std::function<bool(std::function<Error()>)> enqueue;
  std::function<void()> invalidate;  // repaint what is open
  std::function<void()> refresh;     // one paint cycle at once
  std::function<Error(std::string_view)> clipboard;
  std::function<Result<int>(const ui::MessageDialogOptions&)> dialog;
  std::function<void()> cancelVoicePreview;
  std::function<void(int)> openSettings;  // the main window on a tab
  std::function<void()> refreshStrip;     // the strip's refresh at the clock's time
  std::function<void()> relayoutStrip;    // places the strip and its attachment again
  dictationSettings settings;

  // Fields of the shell that other surfaces share (UI thread).
  std::string* errText = nullptr;
  std::set<std::string>* retrying = nullptr;  // records with a repair job in flight
  bool* saving = nullptr;
  std::atomic<bool>* restartRequired = nullptr;
  bool* langMenuOpen = nullptr;
  std::string* voiceErr = nullptr;
  Time* voiceErrAt = nullptr;
  ui::ListState* list = nullptr;  // the history list; its first row is remembered
  std::function<int()> savedRow;  // the first row remembered when the window last closed
};

class dictationPages {
 public:
  explicit dictationPages(dictationHost h);

  // --- The history page (dictation_native.cpp).
  void dictationPage(ui::Ctx& c, const instrumentPalette& pal);
  // Reads the store again when its version moved or nothing was read yet; false without a store.
  bool reload();
  void selectDictation(const std::string& id);
  std::vector<ui::MenuItem> historyMenu(const i18n::Messages& m);
  void setHistoryKeep(std::string value);
  void setAudioCap(std::string value);
  void confirmClearHistory();

  // --- The detail pane (dictation_detail_native.cpp).
  void dictationDetail(ui::Ctx& c, const dictationRecord& r, const i18n::Messages& m,
                       const instrumentPalette& pal);
  detailInputs detailInputsFor(const dictationRecord& r) const;
  void runDetailAction(detailAction a, const dictationRecord& r);
  void copyDictation(const dictationRecord& r);
  void markCopied(const dictationRecord& r);
  void playDictation(const dictationRecord& r);
  void toggleWordField(const dictationRecord& r);

  // --- Repair work (dictation_native.cpp).
  void startWork(workJob job, const dictationRecord& r, uint64_t stripID = 0);
  void startStripWork(uint64_t stripID, workJob job, const dictationRecord& r);
  void stripRetry(uint64_t stripID, const dictationRecord& r);
  void stripUseOriginal(uint64_t stripID, const dictationRecord& r);
  void applyWork(const rowWork& w, Error err, const dictationRecord& r);
  void publishStrip(const rowWork& w, const dictationRecord& r);

  // --- The strip's chip, list and card (dictation_translation_native.cpp).
  // `hovered` answers whether the pointer is over the chip (the strip checks the real cursor).
  void languageChip(ui::Ctx& c, float width, const stripPlan& p, const instrumentPalette& pal,
                    const std::function<bool(const ui::El&)>& hovered);
  void attachmentContent(ui::Ctx& c, float height, const stripPlan& p,
                         const instrumentPalette& pal);
  void chooseTargetLanguage(const std::string& id);
  void copyDictationOriginal(const dictationRecord& r);
  void retryDictationTranslation(const dictationRecord& r);

  // --- The vocabulary page (vocabulary_native.cpp).
  void vocabularyPage(ui::Ctx& c, const instrumentPalette& pal);
  void addVocabularyWord(std::string word, std::function<void()> after);
  void saveHotwords(std::vector<std::string> words, std::string success,
                    std::function<void()> after);
  void vocabularySaved(Error err, bool restart, std::string failure, std::string success,
                       std::function<void()> after);

  // --- State (UI thread).
  bool dictationLoaded = false;
  uint64_t dictationVersion = 0;
  std::vector<dictationRecord> dictationRecords;  // newest first
  std::string dictationSelected;
  ui::ScrollState dictationDetailScroll;
  std::string dictationPlaying;
  uint64_t dictationPlaybackSeq = 0;
  std::string copiedID;
  uint64_t copiedSeq = 0;
  int64_t dictationAudioBytes = 0;
  bool restoredDictation = false;
  bool dictationWordOpen = false;
  std::string dictationWordFor;
  std::string dictationWordDraft;
  std::string vocabularyDraft;
  std::string vocabularyNote;
  bool vocabularyNoteBad = false;
  ui::ScrollState dictationAttachmentScroll;

  dictationHost host;

 private:
  i18n::Messages messages() const;
  // What a setting answers when the host has no setter for it: Settings.WindowNotWired.
  Error settingsNotWired() const;
  bool dark() const;
  void setErr(std::string text);
  void post(std::function<void()> fn);
  void invalidate();
  void stripLine(uint64_t stripID, std::string line, bool trouble, const dictationRecord& r);
  void stripError(std::string text);
  // Runs a setter of a preference that applies at once; on success writes the draft's `key`.
  void applyAtOnce(const std::function<Error(std::string)>& setter, std::string_view key,
                   std::string value);
  void dictationRow(ui::Ctx& c, int i, Time now, const i18n::Messages& m,
                    const instrumentPalette& pal);
  void dictationActions(ui::Ctx& c, bool working, const dictationRecord& r, const i18n::Messages& m,
                        const instrumentPalette& pal);
  void languageList(ui::Ctx& c, const i18n::Messages& m, const instrumentPalette& pal);
  void repairCard(ui::Ctx& c, const stripPlan& p, const i18n::Messages& m,
                  const instrumentPalette& pal);

  std::unique_ptr<Timer> copiedTimer_;
  ui::ListState ownList_;  // the list's state when the host keeps none
};

}  // namespace qv::desktop
