/*
 * Tests the Dictation detail pane. dictationActionPlan is checked as a table of records against
 * capability flags. The copied tick and playback are checked against a fake clock and player
 * through their sequence counters. A ui::Recorder draws the pane and checks what it shows and what
 * clicks do. The action row's sizes, spacing and ink are checked in both palettes. Re-recognition
 * must change only the stored text. After advancing the clock or firing a completion, the tests
 * call f.drain() so callbacks queued through post have run before anything is checked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "internal/desktop/dictation/dictation_native.h"
#include "internal/desktop/dictation/dictation_pages_test.h"
#include "internal/desktop/theme/icons.h"
#include "internal/desktop/ui/recorder.h"
#include "internal/desktop/ui/stage.h"

namespace qv::desktop {
namespace {

TEST(DictationDetail, EnabledStatesAsATable) {
  using enum detailAction;
  dictationRecord inserted = record("i", "hi", "", "inserted", "a.wav");
  dictationRecord cleared = inserted;
  // Removing the recording and marking it cleared disables both play and rerecognise, while copy
  // still works from the text.
  cleared.Recording = "";
  cleared.Cleared = true;
  dictationRecord failed = record("f", "hi", "", "copied", "a.wav");
  // No text and no recording: copy and retry are both disabled, and the outcome "lost" still picks
  // retry.
  dictationRecord nothing = record("n", "", "", "lost");
  // Empty text with heard words and target "en": the copy button becomes Copy original, and the
  // outcome is not "inserted", so Translate again appears.
  dictationRecord translatedFail = record("t", "", "bonjour", "translation-failed", "", "en");
  dictationRecord translatedOK = record("o", "hello", "bonjour", "inserted", "", "en");
  // wired sets every capability. Each variant below adds one state flag on top of it.
  detailInputs wired{.Audio = true, .Retry = true, .Retranscribe = true, .Translation = true};
  detailInputs working = wired;
  working.Working = true;
  detailInputs busyVoice = wired;
  busyVoice.VoiceBusy = true;
  detailInputs saving = wired;
  saving.Saving = true;
  detailInputs playingCopied = wired;
  playingCopied.Playing = playingCopied.Copied = true;

  struct Case {
    std::string name;
    dictationRecord rec;
    detailInputs in;
    std::vector<detailButton> want;
  };
  std::vector<Case> cases = {
      {"inserted",
       inserted,
       wired,
       {{addWord, "Add to vocabulary…", true},
        {copy, "Copy the words", true},
        {play, "Listen to it", true},
        {rerecognise, "Recognise again", true}}},
      {"recording cleared by the cap",
       cleared,
       wired,
       {{addWord, "Add to vocabulary…", true},
        {copy, "Copy the words", true},
        {play, "Listen to it", false},
        {rerecognise, "Recognise again", false}}},
      {"failed",
       failed,
       wired,
       {{addWord, "Add to vocabulary…", true},
        {copy, "Copy the words", true},
        {play, "Listen to it", true},
        {retry, "Try again", true}}},
      {"nothing to retry with",
       nothing,
       wired,
       {{addWord, "Add to vocabulary…", true},
        {copy, "Copy the words", false},
        {play, "Listen to it", false},
        {retry, "Try again", false}}},
      {"while working only the word field",
       failed,
       working,
       {{addWord, "Add to vocabulary…", true},
        {copy, "Copy the words", false},
        {play, "Listen to it", false},
        {retry, "Try again", false}}},
      {"nothing wired",
       failed,
       detailInputs{},
       {{addWord, "Add to vocabulary…", true},
        {copy, "Copy the words", true},
        {play, "Listen to it", false},
        {retry, "Try again", false}}},
      {"saving",
       inserted,
       saving,
       {{addWord, "Add to vocabulary…", false},
        {copy, "Copy the words", true},
        {play, "Listen to it", true},
        {rerecognise, "Recognise again", true}}},
      {"playing and copied",
       inserted,
       playingCopied,
       {{addWord, "Add to vocabulary…", true},
        {copy, "Copied", true},
        {stop, "Stop", true},
        {rerecognise, "Recognise again", true}}},
      {"an undelivered translation",
       translatedFail,
       wired,
       {{addWord, "Add to vocabulary…", true},
        {copyOriginal, "Copy original", true},
        {play, "Listen to it", false},
        {retryTranslation, "Translate again", true}}},
      {"translation while the voice is busy",
       translatedFail,
       busyVoice,
       {{addWord, "Add to vocabulary…", true},
        {copyOriginal, "Copy original", true},
        {play, "Listen to it", false},
        {retryTranslation, "Translate again", false}}},
      {"a delivered translation has no fourth button",
       translatedOK,
       wired,
       {{addWord, "Add to vocabulary…", true},
        {copy, "Copy the words", true},
        {play, "Listen to it", false}}},
  };
  // Case names go through SCOPED_TRACE, so a mismatch names the record and inputs that produced
  // it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dictationActionPlan(c.rec, c.in, i18n::En()), c.want);
  }
}

TEST(DictationDetail, CopiedTickLasts1200msAfterTheLatestCopy) {
  pagesFixture f;
  dictationPages& p = *f.pages;
  dictationRecord a = record("a", "alpha", "", "inserted");
  dictationRecord b = record("b", "beta", "", "inserted");
  f.errText = "old";
  p.copyDictation(a);
  EXPECT_EQ(f.clipboard, "alpha");
  EXPECT_EQ(p.copiedID, "a");
  EXPECT_EQ(f.errText, "");
  // At 600 ms the first copy's tick has not yet come due.
  f.clock.Advance(std::chrono::milliseconds(600));
  f.drain();
  p.copyDictation(b);
  // The first timer comes due 1200 ms after the first copy, but its sequence is stale, so b stays
  // marked.
  f.clock.Advance(std::chrono::milliseconds(700));  // 1.3 s after the first copy
  f.drain();
  EXPECT_EQ(p.copiedID, "b") << "the first copy's timer must not clear the second's tick";
  // 600 + 700 + 500 = 1800 ms: exactly 1200 ms after the second copy, so its own tick clears the
  // mark.
  f.clock.Advance(std::chrono::milliseconds(500));  // 1.2 s after the second
  f.drain();
  EXPECT_EQ(p.copiedID, "");

  f.clipboardFails = true;
  // A failed copy shows the clipboard error and sets no mark. The earlier mark was already cleared
  // at 1800 ms.
  p.copyDictation(a);
  EXPECT_EQ(f.errText, "The clipboard would not take it");
  EXPECT_EQ(p.copiedID, "");
}

TEST(DictationDetail, PlayAndStopBySequence) {
  pagesFixture f;
  dictationPages& p = *f.pages;
  dictationRecord a = record("a", "", "", "inserted", "a.wav");
  dictationRecord b = record("b", "", "", "inserted", "b.wav");
  p.playDictation(a);
  EXPECT_EQ(p.dictationPlaying, "a");
  // Stopping calls no player, which is why plays lists only three entries for four calls.
  p.playDictation(a);  // play on a playing record stops it
  EXPECT_EQ(p.dictationPlaying, "");
  p.playDictation(a);
  p.playDictation(b);  // another record stops the first and starts the second
  EXPECT_EQ(p.dictationPlaying, "b");
  ASSERT_EQ(f.player->plays, (std::vector<std::string>{"a.wav", "a.wav", "b.wav"}));
  // dones[1] belongs to the second play of a. Its sequence is older than b's, so b keeps playing.
  f.player->dones[1]();  // the first's completion arrives late
  f.drain();
  EXPECT_EQ(p.dictationPlaying, "b");
  // dones[2] is b's own completion with the current sequence, so it clears the mark.
  f.player->dones[2]();
  f.drain();
  EXPECT_EQ(p.dictationPlaying, "");

  f.player->fail = true;
  p.playDictation(a);
  EXPECT_EQ(p.dictationPlaying, "");
  EXPECT_EQ(f.errText, "That recording would not play");
  // With the app's dictation audio set to null, playing fails with the same message as a player
  // failure.
  f.app->SetDictationAudio(nullptr);
  f.errText.clear();
  p.playDictation(b);
  EXPECT_EQ(f.errText, "That recording would not play");
}

TEST(DictationDetail, PaneDrawsTheRecordAndItsButtons) {
  ASSERT_FALSE(loadIcons());
  pagesFixture f;
  auto runner = std::make_shared<translatingRunner>();
  // A translating runner makes in.Translation true, so Translate again is enabled for the failed
  // translation.
  f.app->SetRunnerWithASRRoute(runner, nullptr);
  dictationRecord t = record("t", "", "bonjour tout le monde", "translation-failed", "", "en");
  t.Time = f.clock.Now();
  // Cleared with no recording gives the "Recording cleared" note and a disabled play button.
  t.Cleared = true;
  ui::Recorder r([&](ui::Ctx& c) { f.pages->dictationDetail(c, t, i18n::En(), darkInstrument()); },
                 540, 500);
  r.Frame();
  EXPECT_TRUE(r.Has("Recording cleared"));
  EXPECT_TRUE(r.Has("bonjour tout le monde"));
  EXPECT_TRUE(r.Has("Failed"));
  EXPECT_FALSE(r.Find("Listen to it").enabled);
  ASSERT_TRUE(r.Click("Copy original"));
  // Translate again hands the runner the heard words and the record's target language.
  ASSERT_TRUE(r.Click("Translate again"));
  ASSERT_EQ(runner->asked.size(), 1u);
  EXPECT_EQ(runner->asked[0].Heard, "bonjour tout le monde");
  EXPECT_EQ(runner->asked[0].TargetLanguage, "en");

  // The add-a-word field opens for this record, and moves with the next one.
  ASSERT_TRUE(r.Click("Add to vocabulary…"));
  r.Frame();
  std::vector<ui::Recorder::Found> named = r.FindAll("Add to vocabulary…");
  auto field = std::find_if(named.begin(), named.end(),
                            [](const auto& e) { return e.role == ui::Role::TextField; });
  ASSERT_NE(field, named.end()) << "the add-a-word field is open";
  EXPECT_TRUE(r.Has("Add a word") || field->name == "Add to vocabulary…");
  dictationRecord other = record("o", "x", "", "inserted");
  // A toggle on a different record moves the open field there and empties the draft. A second
  // toggle on the same record closes it.
  f.pages->toggleWordField(other);
  EXPECT_TRUE(f.pages->dictationWordOpen);
  EXPECT_EQ(f.pages->dictationWordFor, "o");
  EXPECT_EQ(f.pages->dictationWordDraft, "");
  f.pages->toggleWordField(other);
  EXPECT_FALSE(f.pages->dictationWordOpen);

  // A repair job in flight: only the word button stays enabled, the outcome reads Recognising.
  f.retrying.insert("t");
  r.Frame();
  EXPECT_TRUE(r.Has("Recognising…"));
  EXPECT_FALSE(r.Find("Copy original").enabled);
  EXPECT_FALSE(r.Find("Translate again").enabled);
  EXPECT_TRUE(r.Find("Add to vocabulary…").enabled);
}

// The action row: round 20-point buttons a point apart, each holding its 12-point icon in the
// middle, drawn faint when the button is disabled, muted when it is enabled, and in the text
// colour with a hover fill under the pointer; a disabled button under the pointer stays as it
// was. In both appearances, whose muted and text colours differ.
TEST(DictationDetail, ActionRowButtonsIconsAndInkByState) {
  ASSERT_FALSE(loadIcons());
  struct button {
    std::string label;
    bool enabled;
  };
  // An inserted record with a recording and a player, but no second recognition wired.
  const std::vector<button> row = {{"Add to vocabulary…", true},
                                   {"Copy the words", true},
                                   {"Listen to it", true},
                                   {"Recognise again", false}};
  // The icon drawn inside a button, or null.
  auto iconIn = [](const std::vector<ui::PaintOp>& ops,
                   const ui::RectF& b) -> std::optional<ui::PaintOp> {
    // Returns the first icon op lying wholly inside the button's bounds.
    for (const ui::PaintOp& op : ops) {
      if (op.kind == "icon" && op.bounds.X >= b.X && op.bounds.Y >= b.Y &&
          op.bounds.X + op.bounds.W <= b.X + b.W && op.bounds.Y + op.bounds.H <= b.Y + b.H) {
        return op;
      }
    }
    return std::nullopt;
  };
  auto filled = [](const std::vector<ui::PaintOp>& ops, const ui::RectF& b, ui::Color c) {
    return std::any_of(ops.begin(), ops.end(), [&](const ui::PaintOp& op) {
      return op.kind == "fill" && op.bounds == b && op.color == c;
    });
  };
  for (bool dark : {true, false}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const instrumentPalette& pal = dark ? darkInstrument() : lightInstrument();
    // Hover ink can only be told apart from resting ink if muted and text differ.
    ASSERT_NE(pal.muted, pal.text);
    pagesFixture f;
    // There is no retranscribe hook, so the fourth button is drawn disabled.
    dictationRecord rec = record("i", "hello", "hello", "inserted", "a.wav");
    rec.Time = f.clock.Now();
    ui::Recorder r([&](ui::Ctx& c) { f.pages->dictationDetail(c, rec, i18n::En(), pal); }, 540,
                   500);
    r.Frame();
    std::vector<ui::PaintOp> ops = r.Paint();
    float right = -1;
    for (const button& want : row) {
      SCOPED_TRACE(want.label);
      ui::Recorder::Found b = r.Find(want.label);
      ASSERT_TRUE(b);
      EXPECT_EQ(b.enabled, want.enabled);
      EXPECT_EQ(b.bounds.W, 20);
      EXPECT_EQ(b.bounds.H, 20);
      for (const ui::Node& n : r.stage().Current().nodes) {
        if (n.id == b.id) {
          // A radius of 10 is half the 20-point button, which makes it round.
          EXPECT_EQ(n.radius, ui::Corners::All(10));
        }
      }
      if (right >= 0) {
        // One point between neighbours comes from the row's Gap(1).
        EXPECT_FLOAT_EQ(b.bounds.X - right, 1) << "a point after the last";
      }
      right = b.bounds.X + b.bounds.W;
      std::optional<ui::PaintOp> icon = iconIn(ops, b.bounds);
      ASSERT_TRUE(icon) << "no icon inside the button";
      // The icon sits 4 points in from the button's corner: (20 − 12) / 2.
      EXPECT_EQ(icon->bounds, (ui::RectF{b.bounds.X + 4, b.bounds.Y + 4, 12, 12}));
      EXPECT_EQ(icon->color, want.enabled ? pal.muted : pal.faint);
      EXPECT_FALSE(filled(ops, b.bounds, pal.surfaceHover));
    }

    for (const button& under : row) {
      SCOPED_TRACE("pointer on " + under.label);
      ASSERT_TRUE(r.Hover(under.label));
      r.Frame();
      ops = r.Paint();
      for (const button& want : row) {
        SCOPED_TRACE(want.label);
        const ui::RectF b = r.Find(want.label).bounds;
        std::optional<ui::PaintOp> icon = iconIn(ops, b);
        ASSERT_TRUE(icon);
        // Only the enabled button under the pointer turns to text ink with a hover fill. A
        // disabled one under the pointer keeps faint ink and no fill.
        const bool hovered = &want == &under && want.enabled;
        EXPECT_EQ(icon->color, !want.enabled ? pal.faint : hovered ? pal.text : pal.muted);
        EXPECT_EQ(filled(ops, b, pal.surfaceHover), hovered);
      }
    }
  }
}

TEST(DictationDetail, RecogniseAgainRevisesWithoutDelivering) {
  pagesFixture f;
  int delivered = 0;
  f.app->SetRetranscribeDictation(
      [](dictationRecord) -> Result<std::string> { return std::string("fresh words"); });
  // Counts RetryDictation calls. It must stay at zero, because rerecognise calls only
  // RetranscribeDictation.
  f.app->SetRetryDictation([&](dictationRecord) -> Result<RetryResult> {
    ++delivered;
    return RetryResult{};
  });
  dictationRecord rec = f.add("r", "stale words", "inserted", 0, 10);
  f.pages->runDetailAction(detailAction::rerecognise, rec);
  f.runThreads();
  std::optional<dictationRecord> stored = f.store->Find("r");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Text, "fresh words");
  EXPECT_EQ(stored->Outcome, "inserted");
  // Only the text changes. The outcome and method expected here are those of a record that was
  // delivered.
  EXPECT_EQ(stored->Method, "paste");
  EXPECT_EQ(delivered, 0);
}

}  // namespace
}  // namespace qv::desktop
