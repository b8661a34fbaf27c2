#include <gtest/gtest.h>

#include "internal/base/strings.h"
#include "internal/core/errors.h"
#include "internal/desktop/app/english_app_test.h"
#include "internal/desktop/dictation/dictation_attachment.h"
#include "internal/desktop/dictation/dictation_native.h"
#include "internal/desktop/dictation/dictation_pages_test.h"
#include "internal/desktop/shell.h"
#include "internal/desktop/theme/icons.h"
#include "internal/desktop/ui/fake_platform.h"
#include "internal/desktop/ui/recorder.h"
#include "internal/desktop/voice/strip.h"

namespace qv::desktop {
namespace {

// Clicks the list's row of that name (the chip may show the same word above it).
bool clickRow(ui::Recorder& r, std::string_view name) {
  for (const ui::Recorder::Found& f : r.FindAll(name)) {
    if (f.role == ui::Role::Button && f.bounds.Y > dictationChipH && f.enabled) {
      r.ClickAt({f.bounds.X + f.bounds.W / 2, f.bounds.Y + f.bounds.H / 2});
      return true;
    }
  }
  return false;
}

// The chip and the attachment the way the strip draws them.
struct stripView {
  pagesFixture& f;
  stripPlan plan;
  void operator()(ui::Ctx& c) {
    f.pages->languageChip(c, 54, plan, darkInstrument(), nullptr);
    if (dictationAttachmentHeight(plan, f.langOpen) > 0) {
      f.pages->attachmentContent(c, 303, plan, darkInstrument());
    }
  }
};

TEST(DictationTranslation, ChipOpensTheListAndAChoiceSavesAndCloses) {
  pagesFixture f;
  f.target = "fr";
  stripPlan listening;
  listening.CanChooseLanguage = true;
  stripView view{f, listening};
  ui::Recorder r([&](ui::Ctx& c) { view(c); }, 400, 400);
  r.Frame();
  ASSERT_TRUE(r.Has("Français"));
  ASSERT_TRUE(r.Click("Français"));
  r.Frame();
  EXPECT_TRUE(f.langOpen);
  EXPECT_EQ(f.relayouts, 1);
  EXPECT_TRUE(r.Has("Don't translate"));
  EXPECT_TRUE(r.Has("✓"));
  // Choosing the row that is already checked saves it again and closes the list.
  ASSERT_TRUE(clickRow(r, "Français"));
  ASSERT_EQ(f.setterCalls.size(), 1u);
  EXPECT_EQ(f.setterCalls.back(),
            (std::pair<std::string, std::string>{"dictation_target_language", "fr"}));
  EXPECT_FALSE(f.langOpen);
  EXPECT_EQ(f.stripRefreshes, 1);

  // A failed save keeps the list open with the strip's error line.
  f.langOpen = true;
  r.Frame();
  f.setterErr = qv::New("Settings are being saved. Try again shortly.");
  ASSERT_TRUE(clickRow(r, "日本語"));
  EXPECT_TRUE(f.langOpen);
  EXPECT_EQ(f.voiceErr, "Language not saved; keeping previous");
  EXPECT_EQ(f.voiceErrAt, f.clock.Now());
  EXPECT_EQ(f.target, "fr");

  // A plan that may not choose keeps the list shut.
  f.langOpen = false;
  view.plan = stripPlan{};
  view.plan.TargetLanguage = "ja";
  r.Frame();
  ASSERT_TRUE(r.Click("日本語"));
  EXPECT_FALSE(f.langOpen);
}

TEST(DictationTranslation, RepairCardButtonsAndTheirFailures) {
  pagesFixture f;
  f.dictating(3);
  auto runner = std::make_shared<translatingRunner>();
  f.app->SetRunnerWithASRRoute(runner, nullptr);
  std::vector<dictationRecord> copied;
  f.app->SetCopyDictationOriginal([&](dictationRecord r) -> Error {
    if (TrimSpace(r.Heard).empty()) return qv::New("dictation: this record has no heard text");
    copied.push_back(r);
    return nullptr;
  });
  stripPlan failed;
  failed.Visible = true;
  failed.Trouble = true;
  failed.TargetLanguage = "de";
  failed.Record = record("r", "", "guten tag", "translation-failed", "", "de");
  failed.CanCopyOriginal = failed.CanRetryTranslation = true;
  stripView view{f, failed};
  f.langOpen = true;  // left open by an earlier choice; a result line shows the card
  ui::Recorder r([&](ui::Ctx& c) { view(c); }, 400, 400);
  r.Frame();
  EXPECT_TRUE(r.Has("Deutsch"));
  EXPECT_TRUE(r.Has("guten tag"));
  EXPECT_FALSE(r.Has("Open settings"));
  ASSERT_TRUE(r.Click("Copy original"));
  ASSERT_EQ(copied.size(), 1u);
  ASSERT_TRUE(r.Click("Translate again"));
  ASSERT_EQ(runner->asked.size(), 1u);
  EXPECT_EQ(runner->asked[0].RecordID, "r");
  EXPECT_FALSE(f.langOpen) << "a successful retry closes the list";

  struct Case {
    Error refusal;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {core::ErrVoiceBusy, "Finish recording or wait for processing"},
           {core::ErrVoiceStale, "State changed. Try again."},
           {qv::New("desktop: something else"), "Turn the microphone on first"},
       }) {
    SCOPED_TRACE(c.text);
    runner->answer = c.refusal;
    f.voiceErr.clear();
    f.pages->retryDictationTranslation(failed.Record);
    EXPECT_EQ(f.voiceErr, c.text);
  }
  dictationRecord silent = failed.Record;
  silent.Heard = " ";
  f.pages->copyDictationOriginal(silent);
  EXPECT_EQ(f.voiceErr, "Copy failed; the original is still here");

  // Translation not allowed: the settings button on the Voice tab, and no translate again.
  view.plan.NeedsTranslationConsent = true;
  view.plan.Record.Outcome = "translation-unavailable";
  f.langOpen = true;
  view.plan.CanChooseLanguage = false;
  r.Frame();
  EXPECT_FALSE(r.Has("Translate again"));
  ASSERT_TRUE(r.Click("Open settings"));
  EXPECT_EQ(f.opened, std::vector<int>{tabVoice});
  EXPECT_FALSE(f.langOpen);
}

}  // namespace
}  // namespace qv::desktop

namespace qv::desktop {
namespace {

using namespace std::chrono_literals;

// The chip on the real strip: the shell is not started; the test is the UI thread.
class StripChipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(loadIcons());
    state->SetReady(true);
    app->clock = &clock;
    sh = std::make_unique<shell>(app.get(), &platform, clock);
    sh->ops.show = [](ui::Window* w) { w->Show(false); };
    sh->ops.hide = [](ui::Window* w) { w->Hide(); };
    sh->ops.screens = [this] {
      return std::make_pair(std::vector<ui::Rect>{{0, 24, 1280, 776}}, ui::Point{640, 400});
    };
    sh->ops.pointer = [] { return ui::Point{640, 400}; };
    ASSERT_FALSE(sh->newVoiceStrip());
    sh->dictation->host.settings.targetLanguage = [] { return std::string("ja"); };
    sh->dictation->host.settings.setTargetLanguage = [](std::string) -> Error { return nullptr; };
  }
  void Dictate(uint64_t id, std::string phase) {
    core::VoiceState v;
    v.ID = id;
    v.Revision = ++revision;
    v.Mode = core::VoiceMode::VoiceDictation;
    v.Busy = true;
    state->SetVoicePhase(v, phase);
    clock.Advance(33ms);
    sh->tick();
  }
  ui::Recorder& strip() { return *sh->strip->win->Recording(); }

  qv::testing::FakeClock clock;
  ui::FakePlatform platform;
  std::unique_ptr<core::State> state = core::NewState();
  std::unique_ptr<App> app = EnglishApp(std::make_shared<FakeRunner>(), state.get());
  std::unique_ptr<shell> sh;
  uint64_t revision = 0;
};

TEST_F(StripChipTest, TheListDoesNotReopenByItselfAtTheNextDictation) {
  Dictate(1, "listening");
  ASSERT_TRUE(sh->strip->visible);
  strip().Frame();
  ASSERT_TRUE(strip().Click("日本語")) << strip().Dump();
  EXPECT_TRUE(sh->languageListOpen);
  EXPECT_EQ(sh->strip->attachHeight, 303);
  strip().Frame();
  EXPECT_TRUE(strip().Has("Don't translate"));

  // The dictation is delivered while the list is open: no choice any more, the list goes.
  Dictate(1, "delivering");
  EXPECT_FALSE(sh->languageListOpen);
  EXPECT_EQ(sh->strip->attachHeight, 0);
  // The next dictation starts with the list closed.
  Dictate(2, "listening");
  EXPECT_FALSE(sh->languageListOpen);
  EXPECT_EQ(sh->strip->attachHeight, 0);
}

}  // namespace
}  // namespace qv::desktop
