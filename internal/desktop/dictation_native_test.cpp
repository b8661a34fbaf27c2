/*
 * Tests the Dictation history page and its repair jobs without a display. The first test is a set
 * of tables for the pure helpers: summaries, audio sizes, outcome tints, the fallback for
 * retention and recording-limit values, and the text shown for a record. The page tests build a
 * pagesFixture, which supplies a store, player, settings setters, dialogs and spawned threads as
 * inspectable state. Work handed to threads runs only when the test calls spawned entries,
 * runThreads or drain, so every step between starting a job and applying it on the UI thread can
 * be checked. The last test uses a running shell to show a repair waiting on its own thread while
 * the UI thread stays free.
 */
#include "internal/desktop/dictation/dictation_native.h"

#include <gtest/gtest.h>

#include "internal/base/atomic_file.h"
#include "internal/desktop/dictation/dictation_pages_test.h"
#include "internal/desktop/shell_fixture_test.h"
#include "internal/desktop/ui/recorder.h"

namespace qv::desktop {
namespace {

// Drawing tests use the dark instrument palette throughout.
const instrumentPalette& pal() { return darkInstrument(); }

TEST(DictationHistoryTables, SummarySizesTintsAndChoices) {
  struct SummaryCase {
    std::string name, text;
    dictationSummaryText want;
  };
  // 121 'x' is one past the title limit: the summary keeps 120 code points and appends an
  // ellipsis, while exactly 120 'y' stays whole.
  std::string long121 = std::string(121, 'x');
  // The first non-blank line becomes the title. The remaining lines are trimmed, blank ones
  // dropped, and the rest joined with single spaces.
  std::vector<SummaryCase> summaries = {
      {"three lines", "first\n  second \n\n third", {"first", "second third"}},
      {"one line", "  only  ", {"only", ""}},
      {"blank", " \n \t\n", {"", ""}},
      {"long title", long121, {std::string(120, 'x') + "…", ""}},
      {"120 code points stay whole", std::string(120, 'y'), {std::string(120, 'y'), ""}},
  };
  for (const SummaryCase& c : summaries) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dictationSummary(c.text), c.want);
  }

  struct SizeCase {
    int64_t bytes;
    std::string text;
  };
  // Below 1024 bytes the size reads in B. KB stays whole up to 1,048,575, which rounds to "1024
  // KB". MB is whole too. GB carries one decimal: 1,288,490,189 / 1,073,741,824 ≈ 1.2.
  for (const SizeCase& c : std::vector<SizeCase>{{0, "0 B"},
                                                 {1023, "1023 B"},
                                                 {1024, "1 KB"},
                                                 {1'048'575, "1024 KB"},
                                                 {1'048'576, "1 MB"},
                                                 {536'870'912, "512 MB"},
                                                 {1'073'741'824, "1.0 GB"},
                                                 {1'288'490'189, "1.2 GB"}}) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(formatAudioSize(c.bytes), c.text);
  }
  // The cap label puts the current usage after the menu wording; 2048 bytes reads "2 KB".
  EXPECT_EQ(audioCapLabel(i18n::En(), 2048), "Recording limit · Using 2 KB");

  const instrumentPalette& dark = darkInstrument();
  const instrumentPalette& light = lightInstrument();
  struct TintCase {
    std::string outcome, text;
    uint32_t darkRGB, lightRGB;  // 0: the palette's muted colour
  };
  // Packs R, G and B into 0xRRGGBB so tints can be compared with the table's numbers.
  auto hex = [](ui::Color c) {
    return (static_cast<uint32_t>(c.R) << 16) | (static_cast<uint32_t>(c.G) << 8) | c.B;
  };
  // Only "inserted" uses the muted colour. The five delivery failures share "Failed · copied" and
  // one tint, "kept" has that tint with its own text, and "lost", "translation-failed" and an
  // unknown outcome share the second tint.
  std::vector<TintCase> tints = {
      {"inserted", "Done", 0, 0},
      {"copied", "Failed · copied", 0xC9AA78, 0x805A27},
      {"blocked", "Failed · copied", 0xC9AA78, 0x805A27},
      {"not-landed", "Failed · copied", 0xC9AA78, 0x805A27},
      {"unpermitted", "Failed · copied", 0xC9AA78, 0x805A27},
      {"target-changed", "Failed · copied", 0xC9AA78, 0x805A27},
      {"kept", "Kept here · not copied", 0xC9AA78, 0x805A27},
      {"lost", "Failed · not even the clipboard took it", 0xD49595, 0xA53F46},
      {"translation-failed", "Failed", 0xD49595, 0xA53F46},
      {"", "Failed", 0xD49595, 0xA53F46},
  };
  for (const TintCase& c : tints) {
    SCOPED_TRACE(c.outcome);
    // The dark result uses the dark palette and the light result the light one. Only the dark text
    // is compared, with the English messages.
    outcomeStatus d = dictationOutcomeStatus(c.outcome, true, dark, i18n::En());
    outcomeStatus l = dictationOutcomeStatus(c.outcome, false, light, i18n::En());
    EXPECT_EQ(d.Text, c.text);
    if (c.darkRGB == 0) {
      EXPECT_EQ(d.Tint, dark.muted);
      EXPECT_EQ(l.Tint, light.muted);
    } else {
      EXPECT_EQ(hex(d.Tint), c.darkRGB);
      EXPECT_EQ(hex(l.Tint), c.lightRGB);
    }
  }

  // A value in the table passes through unchanged. An unknown or empty retention falls back to
  // "forever", and an unknown cap falls back to "1g".
  EXPECT_EQ(currentHistoryKeep("1w"), "1w");
  EXPECT_EQ(currentHistoryKeep("2w"), "forever");
  EXPECT_EQ(currentHistoryKeep(""), "forever");
  EXPECT_EQ(currentAudioCap("5g"), "5g");
  EXPECT_EQ(currentAudioCap("7g"), "1g");

  // Heard words are shown only when a target language is set and there is no text; once Text is
  // set it wins.
  dictationRecord r;
  r.Heard = "heard";
  EXPECT_EQ(dictationShownText(r), "");
  r.TargetLanguage = "en";
  EXPECT_EQ(dictationShownText(r), "heard");
  r.Text = "text";
  EXPECT_EQ(dictationShownText(r), "text");
}

// reload returns true whenever a store is attached, but it rereads the records only when the
// store's version has changed.
TEST(DictationHistoryPage, ReloadsOnlyOnANewVersionAndKeepsTheSelectionById) {
  pagesFixture f;
  dictationPages& p = *f.pages;
  // The last arguments add 1000 and 2000 bytes of audio, which make the 3000 total checked below.
  f.add("a", "first", "inserted", 0, 1000);
  f.add("b", "second", "inserted", 1, 2000);
  ASSERT_TRUE(p.reload());
  ASSERT_EQ(p.dictationRecords.size(), 2u);
  EXPECT_EQ(p.dictationRecords[0].ID, "b");  // newest first
  EXPECT_EQ(p.dictationSelected, "b");
  EXPECT_EQ(p.dictationAudioBytes, 3000);

  p.selectDictation("a");
  // Nothing moved: the copy stays, even when the page's copy is tampered with.
  p.dictationRecords.pop_back();
  // The store has not changed since the last reload, so the tampered one-record list is kept
  // rather than reread.
  ASSERT_TRUE(p.reload());
  EXPECT_EQ(p.dictationRecords.size(), 1u);

  // An append changes the store's version, so this reload rereads all three records, and the
  // selection is found again by its id.
  f.add("c", "third", "copied", 2);
  ASSERT_TRUE(p.reload());
  EXPECT_EQ(p.dictationRecords.size(), 3u);
  EXPECT_EQ(p.dictationSelected, "a") << "the selection survives a reload by id";

  // A vanished record gives way to the newest one, an empty list to no selection.
  ASSERT_FALSE(f.store->Clear());
  f.add("d", "fourth", "inserted", 3);
  ASSERT_TRUE(p.reload());
  EXPECT_EQ(p.dictationSelected, "d");
  ASSERT_FALSE(f.store->Clear());
  ASSERT_TRUE(p.reload());
  EXPECT_EQ(p.dictationSelected, "");
  EXPECT_EQ(p.dictationAudioBytes, 0);

  // With no store attached, reload reports false.
  f.app->SetDictationHistory(nullptr);
  EXPECT_FALSE(p.reload());
}

TEST(DictationHistoryPage, SelectingAnotherRecordStopsThePlayback) {
  pagesFixture f;
  dictationPages& p = *f.pages;
  dictationRecord a = f.add("a", "first", "inserted", 0, 10);
  f.add("b", "second", "inserted", 1, 10);
  ASSERT_TRUE(p.reload());
  p.selectDictation("a");
  // Playing a records its id in dictationPlaying and hands a completion callback to the player.
  p.playDictation(a);
  ASSERT_EQ(p.dictationPlaying, "a");
  int stops = f.player->stops;
  uint64_t seq = p.dictationPlaybackSeq;
  p.selectDictation("b");
  EXPECT_EQ(p.dictationPlaying, "");
  EXPECT_EQ(f.player->stops, stops + 1);
  // Selecting another record stops the player once and raises the playback sequence. A completion
  // carrying the older sequence then finds it changed.
  EXPECT_GT(p.dictationPlaybackSeq, seq);
  // The stopped playback's completion changes nothing.
  p.dictationPlaying = "b";
  // The first playback's completion runs now, after the stop; drain applies whatever it posted to
  // the UI queue.
  f.player->dones[0]();
  f.drain();
  EXPECT_EQ(p.dictationPlaying, "b");
}

TEST(DictationHistoryPage, MenuSettersWriteTheDraftOnlyOnSuccess) {
  pagesFixture f;
  dictationPages& p = *f.pages;
  // "odd" is in neither table, so the menu has to fall back when choosing the checked items.
  f.keep = "odd";
  f.cap = "odd";
  std::vector<ui::MenuItem> menu = p.historyMenu(i18n::En());
  // An empty history: six retentions, a line and the cap submenu, no clear item.
  ASSERT_EQ(menu.size(), 8u);
  EXPECT_EQ(menu[0].Label, "Forever");
  EXPECT_TRUE(menu[0].Checked) << "a value outside the table checks Forever";
  EXPECT_TRUE(menu[6].Separator);
  EXPECT_EQ(menu[7].Label, "Recording limit · Using 0 B");
  ASSERT_EQ(menu[7].Submenu.size(), 4u);
  EXPECT_TRUE(menu[7].Submenu[1].Checked) << "a value outside the table checks 1 GB";
  EXPECT_EQ(menu[7].Submenu[1].Label, "1 GB");

  // On success the setter stores the value, one draft is written, the error line is cleared, and
  // the page refreshes once.
  menu[3].Action();  // 1 week
  EXPECT_EQ(f.keep, "1w");
  EXPECT_EQ(f.drafts,
            (std::vector<std::pair<std::string, std::string>>{{"dictation_history_keep", "1w"}}));
  EXPECT_EQ(f.errText, "");
  EXPECT_EQ(f.refreshes, 1);

  // A failing setter puts its text in the error line, leaves the cap and drafts unchanged, and
  // still refreshes.
  f.setterErr = qv::New("Settings are being saved. Try again shortly.");
  p.historyMenu(i18n::En())[7].Submenu[0].Action();  // 500 MB
  EXPECT_EQ(f.errText, "Settings are being saved. Try again shortly.");
  EXPECT_EQ(f.cap, "odd");
  EXPECT_EQ(f.drafts.size(), 1u) << "a failed setter leaves the draft alone";
  EXPECT_EQ(f.refreshes, 2);
  // The earlier one-week choice is still the checked retention.
  EXPECT_TRUE(p.historyMenu(i18n::En())[3].Checked);

  f.setterErr = nullptr;
  // The last submenu entry drafts the cap as "none".
  p.historyMenu(i18n::En())[7].Submenu[3].Action();  // no limit
  EXPECT_EQ(f.errText, "") << "a later success clears the error line";
  EXPECT_EQ(f.drafts.back(), (std::pair<std::string, std::string>{"dictation_audio_cap", "none"}));

  f.add("a", "x", "inserted");
  ASSERT_TRUE(p.reload());
  menu = p.historyMenu(i18n::En());
  // With one record the menu grows from 8 to 10 items and ends with the clear item.
  ASSERT_EQ(menu.size(), 10u);
  EXPECT_EQ(menu[9].Label, "Clear dictation history…");

  // A host without the setters says so in the page's language, and nothing is drafted.
  p.host.settings.setHistoryKeep = nullptr;
  p.host.settings.setAudioCap = nullptr;
  const size_t drafted = f.drafts.size();
  for (const i18n::Messages* m : {&i18n::En(), &i18n::Zh()}) {
    SCOPED_TRACE(m->Settings.WindowNotWired);
    p.host.messages = [m] { return *m; };
    f.errText.clear();
    p.historyMenu(*m)[2].Action();
    EXPECT_EQ(f.errText, m->Settings.WindowNotWired);
    f.errText.clear();
    p.historyMenu(*m)[7].Submenu[2].Action();
    EXPECT_EQ(f.errText, m->Settings.WindowNotWired);
  }
  EXPECT_EQ(f.drafts.size(), drafted);
}

// confirmClearHistory only spawns a thread. That thread shows the dialog, and the clear itself is
// posted back to the UI queue, so it happens at drain.
TEST(DictationHistoryPage, ClearsOnlyAfterConfirmationOffTheUIThread) {
  struct Case {
    std::string name;
    // The answer is a button index (1 is Clear, 0 is Cancel). An error stands for a dialog that
    // could not be shown and must leave the history intact.
    Result<int> answer;
    bool cleared;
  };
  std::vector<Case> cases = {
      {"Clear", 1, true},
      {"Cancel", 0, false},
      {"a dialog that cannot be shown", qv::New("no display"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pagesFixture f;
    f.add("a", "x", "inserted");
    f.dialogAnswer = c.answer;
    f.pages->confirmClearHistory();
    EXPECT_TRUE(f.dialogs.empty()) << "the dialog runs on a thread of its own";
    ASSERT_EQ(f.spawned.size(), 1u);
    // Runs the spawned dialog thread now, on this thread.
    f.spawned.front()();
    f.spawned.clear();
    ASSERT_EQ(f.dialogs.size(), 1u);
    const ui::MessageDialogOptions& d = f.dialogs[0];
    EXPECT_EQ(d.Type, "warning");
    EXPECT_EQ(d.Title, "Clear dictation history…");
    EXPECT_EQ(d.Buttons, (std::vector<std::string>{"Cancel", "Clear"}));
    // Both the default and the cancel button are index 0, Cancel.
    EXPECT_EQ(d.Default, 0);
    EXPECT_EQ(d.Cancel, 0);
    EXPECT_EQ(f.store->Records().size(), 1u) << "nothing is cleared off the UI thread";
    // Only draining the UI queue applies the answer.
    f.drain();
    EXPECT_EQ(f.store->Records().empty(), c.cleared);
  }
}

TEST(DictationHistoryPage, DrawsRowsHeaderAndEmptyState) {
  pagesFixture f;
  // The Recorder draws the page at 760×600. Each Frame redraws it, and the find and click helpers
  // act on that last frame.
  ui::Recorder r([&](ui::Ctx& c) { f.pages->dictationPage(c, pal()); }, 760, 600);
  r.Frame();
  EXPECT_TRUE(r.Has("Nothing on this line yet"));
  EXPECT_TRUE(r.Has("Keep: Forever  ▾"));

  f.add("a", "hello\nworld", "inserted", 0, 10);
  // b is a lost record with no text. Because its id is added to f.retrying below, it reads
  // "Recognising…" instead of its failure text.
  dictationRecord b = f.add("b", "", "lost", 1);
  dictationRecord t;
  t.ID = "t";
  // t is two minutes in the future, so it is the newest row. It is appended straight to the store
  // as a failed translation, and its heard words are shown.
  t.Time = f.clock.Now() + std::chrono::minutes(2);
  t.Heard = "bonjour";
  t.TargetLanguage = "en";
  t.Outcome = "translation-failed";
  ASSERT_FALSE(f.store->Append(t));
  f.retrying.insert("b");
  r.Frame();
  EXPECT_FALSE(r.Has("Nothing on this line yet"));
  EXPECT_TRUE(r.Has("Dictation"));
  EXPECT_TRUE(r.Has("bonjour")) << "a translation that did not complete shows what was heard";
  EXPECT_TRUE(r.Has("No text for this dictation"));
  EXPECT_TRUE(r.Has("world"));
  EXPECT_TRUE(r.Has("Failed"));
  EXPECT_FALSE(r.Has("Failed · not even the clipboard took it"))
      << "a record being repaired reads Recognising";
  EXPECT_GE(r.FindAll("Recognising…").size(), 1u);
  ASSERT_TRUE(r.Click("hello"));
  r.Frame();
  EXPECT_EQ(f.pages->dictationSelected, "a");
  // The keep button's label shows the current retention; choosing "24 hours" stores "24h" through
  // the setter.
  ASSERT_TRUE(r.Click("Keep: Forever  ▾"));
  ASSERT_TRUE(r.ChooseMenuItem("24 hours"));
  EXPECT_EQ(f.keep, "24h");
}

TEST(DictationHistoryPage, TheSavedRowScrollsOnceAndOnlyWhenThereIsMoreBelow) {
  struct Case {
    int saved, records;
    int scrollTo;
  };
  // Each case is {saved row, records, expected scroll}. No saved row means no scroll; three of
  // four rows all fit, so there is no scroll either; row three of sixty scrolls.
  for (const Case& c : std::vector<Case>{{0, 60, -1}, {3, 4, -1}, {3, 60, 3}}) {
    SCOPED_TRACE(::testing::Message() << c.saved << " of " << c.records);
    pagesFixture f;
    f.savedRow = c.saved;
    for (int i = 0; i < c.records; ++i) f.add("r" + std::to_string(i), "x", "inserted", i);
    // FollowEnd is set first to show that the page's restore turns it off on the first frame.
    f.list.FollowEnd = true;
    ui::Recorder r([&](ui::Ctx& ctx) { f.pages->dictationPage(ctx, pal()); }, 760, 600);
    r.Frame();
    EXPECT_FALSE(f.list.FollowEnd);
    EXPECT_TRUE(f.pages->restoredDictation);
    // Only whether the list scrolled is compared, not by how much.
    EXPECT_EQ(f.list.Offset > 0, c.scrollTo > 0);
    // The list is as high as the window leaves it: only the rows in view are built.
    EXPECT_LT(f.list.Last - f.list.First, 20);
    // Applied once per run: back at the top, it stays there.
    f.list.Offset = 0;
    r.Frame();
    EXPECT_EQ(f.list.Offset, 0);
  }
}

// --- Repair work.

TEST(DictationRepairWork, ApplyWorkAsATable) {
  // Each case starts a page job (strip 0) or a strip job for voice id 7, then checks the error
  // line, the stored record and, for strip jobs, the feedback strip.
  struct Case {
    std::string name;
    Result<rowWork> result;
    bool clearFirst = false;  // the history is cleared while the job runs
    uint64_t strip = 0;
    std::string errText;
    std::string text, outcome;  // of the stored record afterwards
    bool polished;
    std::string stripLine;
    bool stripTrouble = false;
  };
  // A changed text clears the polished flag, while identical text keeps it. Blank text fails with
  // the bare lead "The retry failed". Any job error is appended after " · " using the error's full
  // text, wrapper included.
  std::vector<Case> cases = {
      {"recognise again replaces the text and keeps outcome and method",
       rowWork{.Text = "new words"}, false, 0, "", "new words", "copied", false, "", false},
      {"the same text keeps the polished flag", rowWork{.Text = "old words"}, false, 0, "",
       "old words", "copied", true, "", false},
      {"a retry takes outcome and method",
       rowWork{.Text = "new", .Outcome = "inserted", .Method = "accessibility"}, false, 0, "",
       "new", "inserted", false, "", false},
      {"blank text fails without a suffix", rowWork{.Text = "   "}, false, 0, "The retry failed",
       "old words", "copied", true, "", false},
      {"a failed job is followed by its own text", Error(ErrNoAudioToRecognise), false, 0,
       "The retry failed · dictation: this record has no audio to recognise", "old words", "copied",
       true, "", false},
      {"a wrapped refusal shows the wrapper's text",
       Wrap(Error(ErrNothingToDeliver), "dictation: retry"), false, 0,
       "The retry failed · dictation: retry: dictation: this record has no text to deliver",
       "old words", "copied", true, "", false},
      {"a service's own failure follows the lead",
       qv::New("dictation: recognise the recording again: openai asr: HTTP 503"), false, 0,
       "The retry failed · dictation: recognise the recording again: openai asr: HTTP 503",
       "old words", "copied", true, "", false},
      {"cleared meanwhile", rowWork{.Text = "new"}, true, 0, "The retry failed", "", "", false, "",
       false},
      {"a strip job publishes its note",
       rowWork{.Text = "new", .Outcome = "inserted", .Method = "paste", .Note = "Recovered"}, false,
       7, "", "new", "inserted", false, "Recovered", false},
      {"a strip job that copied shows trouble",
       rowWork{.Text = "new", .Outcome = "copied", .Method = "clipboard", .Note = "Copied"}, false,
       7, "", "new", "copied", false, "Copied", true},
      {"a failed strip job reports on the strip", qv::New("dictation: no retry"), false, 7,
       "The retry failed · dictation: no retry", "old words", "copied", true, "The retry failed",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pagesFixture f;
    f.errText = "older error";
    // Makes voice id 7 the current dictation, so strip jobs for 7 may publish.
    f.dictating(7);
    dictationRecord rec = f.add("r", "old words", "copied", 0, 10);
    // The record is stored as polished so each case can show whether a result kept or cleared that
    // flag.
    rec.Polished = true;
    ASSERT_FALSE(f.store->Revise(rec));
    Result<rowWork> result = c.result;
    if (c.strip != 0) {
      f.pages->startStripWork(
          c.strip, [result] { return result; }, rec);
      // A strip job shows "Recognising…" on the strip as soon as it starts.
      EXPECT_EQ(f.app->DictationFeedback().Line, "Recognising…");
    } else {
      f.pages->startWork([result] { return result; }, rec);
    }
    // The id stays in retrying from the job's start until its result has been applied.
    EXPECT_EQ(f.retrying.count("r"), 1u);
    if (c.clearFirst) {
      // The clear lands while the job is still pending, so the result finds no record and fails.
      ASSERT_FALSE(f.store->Clear());
    }
    // Runs the job threads and then applies their posted results on this thread.
    f.runThreads();
    EXPECT_EQ(f.retrying.count("r"), 0u);
    EXPECT_EQ(f.errText, c.errText);
    std::optional<dictationRecord> stored = f.store->Find("r");
    if (c.clearFirst) {
      EXPECT_FALSE(stored);
      continue;
    }
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Text, c.text);
    EXPECT_EQ(stored->Outcome, c.outcome);
    EXPECT_EQ(stored->Polished, c.polished);
    DictationFeedbackLine line = f.app->DictationFeedback();
    if (c.strip != 0) {
      EXPECT_EQ(line.Line, c.stripLine);
      EXPECT_EQ(line.Trouble, c.stripTrouble);
    } else {
      // Page jobs leave the strip untouched, so its feedback id stays 0.
      EXPECT_EQ(line.ID, 0u) << "the page's jobs never touch the strip";
    }
  }
}

// In a Chinese window a failed repair leads with the window's words and goes on with the
// failure's own text. A failed clear shows the error's own
// text alone in the error line, and the list shows what the store left: the records are gone
// from memory, while the file it could not rewrite still holds them until the next rewrite.
TEST(DictationRepairWork, FailuresInTheErrorLine) {
  pagesFixture f;
  // In the Chinese window the lead is the window's own wording, while the error's text stays as
  // the error gives it.
  f.pages->host.messages = [] { return i18n::Zh(); };
  dictationRecord rec = f.add("r", "", "lost", 0, 10);
  f.add("s", "kept words", "kept", 1);
  f.pages->startWork([] { return Result<rowWork>(Error(ErrNothingToDeliver)); }, rec);
  f.runThreads();
  EXPECT_EQ(f.errText, "重试失败 · dictation: this record has no text to deliver");

  ASSERT_TRUE(f.pages->reload());
  ASSERT_EQ(f.pages->dictationRecords.size(), 2u);
  const std::string failure =
      "open /home/ada/.quenlithvoice/state/dictation-history-1.tmp: read-only file system";
  // The atomic write fails at its "create" step, so the clear cannot rewrite the file. The fault
  // is removed right after the threads run.
  detail::SetAtomicWriteFault([failure](std::string_view step) -> Error {
    return step == "create" ? qv::New(failure) : nullptr;
  });
  f.pages->confirmClearHistory();
  f.runThreads();
  detail::SetAtomicWriteFault(nullptr);
  // A failed clear shows only the error's text, without the retry lead.
  EXPECT_EQ(f.errText, failure);
  EXPECT_TRUE(f.store->Records().empty());
  ASSERT_TRUE(f.pages->reload());
  EXPECT_TRUE(f.pages->dictationRecords.empty()) << "the list shows what the store left";
  // Reopening the file shows both records still on disk.
  Result<std::unique_ptr<dictation::history::Store>> reread =
      dictation::history::Open(f.dir.Join("history.jsonl"), f.dir.Join("rec"));
  ASSERT_TRUE(reread) << reread.error().Text();
  EXPECT_EQ((*reread)->Records().size(), 2u) << "the file was left as it was";
}

TEST(DictationRepairWork, StripLinesOnlyWhileTheVoiceIdMatches) {
  pagesFixture f;
  f.dictating(7);
  dictationRecord rec = f.add("r", "old", "copied", 0, 10);
  f.app->SetRetryDictation([](dictationRecord) -> Result<RetryResult> {
    return RetryResult{"new", "inserted", "paste", "Done again"};
  });
  // A retry on the strip for voice id 7, whose result is applied only after dictation 8 has
  // started.
  f.pages->stripRetry(7, rec);
  // A new dictation starts before the repair ends.
  f.dictating(8);
  // Dictation 8 now owns the strip with its own line.
  f.app->SetDictationLineFor(8, "listening", false, {});
  f.runThreads();
  // Because the ids no longer match, the finished retry revises the history but leaves dictation
  // 8's line alone.
  EXPECT_EQ(f.store->Find("r")->Text, "new") << "the history is still revised";
  EXPECT_EQ(f.app->DictationFeedback().Line, "listening");
  EXPECT_EQ(f.app->DictationFeedback().ID, 8u);

  // Use the transcript on the current dictation.
  f.app->SetDeliverDictation([](dictationRecord r) -> Result<RetryResult> {
    return RetryResult{r.Heard, "inserted", "paste", "Delivered"};
  });
  // This time the ids match, so the delivery's note reaches the strip. The deliver callback
  // answers with the record's heard words, and the repair card keeps that "old" text rather than
  // the revised "new".
  f.pages->stripUseOriginal(8, *f.store->Find("r"));
  f.runThreads();
  EXPECT_EQ(f.app->DictationFeedback().Line, "Delivered");
  EXPECT_FALSE(f.app->DictationFeedback().Trouble);
  EXPECT_EQ(f.app->DictationFeedback().Repair.Text, "old");
}

}  // namespace
}  // namespace qv::desktop

namespace qv::desktop {
namespace {

// A repair job on a thread of the running shell: the UI thread never waits for it, and its result
// is applied there.
TEST_F(ShellTest, ARepairRunsOffTheUIThreadAndIsAppliedOnIt) {
  auto opened = dictation::history::Open(dir.Join("history.jsonl"), dir.Join("rec"));
  ASSERT_TRUE(opened);
  std::shared_ptr<dictation::history::Store> store(std::move(*opened));
  dictationRecord rec = record("r", "old", "old", "copied");
  rec.Time = clock.Now();
  ASSERT_FALSE(store->Append(rec));
  app->SetDictationHistory(store);
  // The gate holds the retranscribe call inside the job until the test opens it; AwaitReached
  // returns once the job is waiting there.
  Gate gate;
  app->SetRetranscribeDictation([&](dictationRecord) -> Result<std::string> {
    gate.Wait();
    return std::string("fresh");
  });
  Start();
  // ui runs the lambda on the running shell's UI thread and returns after it.
  ui([&] { sh->dictation->runDetailAction(detailAction::rerecognise, rec); });
  gate.AwaitReached();
  bool working = false;
  // While the job is blocked, the UI thread still answers, and the record is marked as being
  // retried.
  ui([&] { working = sh->retrying.count("r") > 0; });
  EXPECT_TRUE(working) << "the UI thread went on while the job waits";
  gate.Open();
  // The retrying set empties only after the result has been applied on the UI thread, so polling
  // it waits for that step.
  EXPECT_TRUE(Eventually([&] {
    bool done = false;
    ui([&] { done = sh->retrying.empty(); });
    return done;
  }));
  EXPECT_EQ(store->Find("r")->Text, "fresh");
  EXPECT_EQ(ErrText(), "");
}

}  // namespace
}  // namespace qv::desktop
